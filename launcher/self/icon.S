/* The launcher's icon, embedded from the SVG file at build time. */
    .section .rodata
    .global quillhaven_icon_svg
    .global quillhaven_icon_svg_end
    .balign 16
quillhaven_icon_svg:
    .incbin ICON_SVG
quillhaven_icon_svg_end:
    .byte 0
    .section .note.GNU-stack,"",@progbits
