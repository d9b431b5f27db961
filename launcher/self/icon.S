/* The launcher's icon, embedded from the SVG file at build time. */
#ifdef __ELF__
    .section .rodata
#else
    /* The read-only data of a PE file */
    .section .rdata,"dr"
#endif
    .global quillhaven_icon_svg
    .global quillhaven_icon_svg_end
    .balign 16
quillhaven_icon_svg:
    .incbin ICON_SVG
quillhaven_icon_svg_end:
    .byte 0
#ifdef __ELF__
    .section .note.GNU-stack,"",@progbits
#endif
