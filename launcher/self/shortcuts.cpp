// Desktop shortcuts: the desktop entry and icon on Linux, a PowerShell
// script that makes .lnk files on Windows.
#include "launcher/self/shortcuts.h"

#include "launcher/base/text.h"
#include "launcher/install/data_folder.h"
#include "launcher/platform/files.h"

namespace quillhaven {

extern "C" const char quillhaven_icon_svg[];
extern "C" const char quillhaven_icon_svg_end[];

std::string_view iconSvg() {
    return {quillhaven_icon_svg, static_cast<size_t>(quillhaven_icon_svg_end - quillhaven_icon_svg)};
}

std::string applicationsDir(System& sys) {
    if (std::string xdg = sys.variable("XDG_DATA_HOME").value_or(""); !xdg.empty())
        return joinPath(xdg, "applications");
    // No home folder leaves a path relative to the working folder, not an error.
    return joinPath(joinPath(sys.variable("HOME").value_or(""), ".local"), "share", "applications");
}

namespace {

// The escapes of a string value, which a reader undoes first: without
// them a line break would end the value and start a key of its own.
void appendEscaped(std::string& out, char c) {
    switch (c) {
    case '\\': out += "\\\\"; break;
    case '\n': out += "\\n"; break;
    case '\t': out += "\\t"; break;
    case '\r': out += "\\r"; break;
    default: out += c;
    }
}

std::string desktopString(std::string_view s) {
    std::string out;
    // A reader drops white space at the start of a value.
    if (s.starts_with(' ')) {
        out += "\\s";
        s.remove_prefix(1);
    }
    for (char c : s) appendEscaped(out, c);
    return out;
}

// A desktop entry is UTF-8 text; the string escapes cover only three
// control characters.
Result<> checkDesktopValue(std::string_view s) {
    for (std::string_view rest = s; !rest.empty();) {
        size_t len;
        const char32_t r = decodeRune(rest, &len);
        if (r == kBadRune && len == 1)
            return fail("the desktop entry can't hold " + quote(s) + ": not UTF-8");
        if (isControl(r) && r != '\n' && r != '\t' && r != '\r')
            return fail("the desktop entry can't hold " + quote(s) + ": a control character");
        rest.remove_prefix(len);
    }
    return {};
}

constexpr std::string_view kDesktopEntryName = "quillhaven.desktop";

// Removes what a power cut left of earlier writes of the file name in
// folder: nothing else clears the applications folder.
void removeTemporaryFiles(const std::string& folder, std::string_view name) {
    const auto entries = listFolder(folder);
    if (!entries) return;
    for (const FolderEntry& e : *entries)
        if (!e.folder && isTempName(e.name, atomicTempPrefix(name))) (void)removeFile(joinPath(folder, e.name));
}

}  // namespace

std::string desktopQuote(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        // The quoting of an Exec argument, then the string escapes on top.
        switch (c) {
        case '"': case '`': case '$': out += "\\\\"; out += c; break;
        case '%': out += "%%"; break;
        case '\\': out += "\\\\\\\\"; break;
        default: appendEscaped(out, c);
        }
    }
    out += '"';
    return out;
}

std::string desktopEntry(const std::string& launcher, const std::string& icon, const std::vector<std::string>& args) {
    std::string exec = desktopQuote(launcher);
    for (const auto& arg : args) exec += " " + desktopQuote(arg);
    std::string entry =
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name=Quillhaven\n"
        "Comment=Keeps Quillhaven up to date and starts it\n"
        "Exec=" + exec + "\n";
    if (!icon.empty()) entry += "Icon=" + desktopString(icon) + "\n";
    entry +=
        "Terminal=false\n"
        "Categories=Game;RolePlaying;\n";
    return entry;
}

std::string psQuote(std::string_view s) {
    // PowerShell also ends a single-quoted string at the typographic single
    // quotes (U+2018..U+201B), which do turn up in Windows user names;
    // doubling a quote of any of these kinds makes it literal.
    static constexpr std::string_view typographic[] = {"\u2018", "\u2019", "\u201a", "\u201b"};
    std::string out = "'";
    while (!s.empty()) {
        size_t len = 1;
        if (s[0] == '\'') {
            out += '\'';
        } else {
            for (std::string_view q : typographic)
                if (s.starts_with(q)) { out += q; len = q.size(); }
        }
        out += s.substr(0, len);
        s.remove_prefix(len);
    }
    out += '\'';
    return out;
}

std::string windowsShortcutScript(const std::string& launcher, const std::string& workDir,
                                  const std::vector<std::string>& args) {
    std::string joined;
    for (size_t i = 0; i < args.size(); ++i) {
        if (i) joined += ' ';
        joined += winQuote(args[i]);
    }
    const std::string lines[] = {
        "$ErrorActionPreference = 'Stop'",
        "$shell = New-Object -ComObject WScript.Shell",
        "foreach ($folder in @([Environment]::GetFolderPath('Programs'), [Environment]::GetFolderPath('Desktop'))) {",
        "  $s = $shell.CreateShortcut((Join-Path $folder 'Quillhaven.lnk'))",
        "  $s.TargetPath = " + psQuote(launcher),
        "  $s.Arguments = " + psQuote(joined),
        "  $s.WorkingDirectory = " + psQuote(workDir),
        "  $s.Description = 'Keeps Quillhaven up to date and starts it'",
        "  $s.Save()",
        "}",
    };
    std::string script;
    for (const auto& line : lines) {
        if (!script.empty()) script += "\r\n";
        script += line;
    }
    return script;
}

Result<> makeShortcuts(System& sys, std::string_view os, const std::string& launcher, const std::string& dir,
                       const std::vector<std::string>& args) {
    if (os == "windows") return sys.runPowerShell(windowsShortcutScript(launcher, dir, args));
    if (os != "linux") return {};

    std::string icon = joinPath(dir, kIconName);
    // Refused before anything is written, so a broken entry never replaces a good one.
    TRY(checkDesktopValue(launcher));
    TRY(checkDesktopValue(icon));
    for (const std::string& arg : args) TRY(checkDesktopValue(arg));

    // Both replaced whole, never left empty or cut short by a power cut. A
    // missing icon only costs the entry its Icon line.
    if (!writeFileAtomic(icon, iconSvg(), kFilePermissions)) {
        icon.clear();
    } else {
        // The entry must never name a launcher or an icon whose name a
        // power cut could still take away.
        TRY(sys.syncFile(dir));
    }
    std::string apps = applicationsDir(sys);
    TRY(makeDirs(apps));
    removeTemporaryFiles(apps, kDesktopEntryName);
    return writeFileAtomic(joinPath(apps, kDesktopEntryName), desktopEntry(launcher, icon, args), kFilePermissions);
}

}  // namespace quillhaven
