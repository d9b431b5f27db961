#include "launcher/ui.h"
#include <cstdio>
void window::Fraction(int64_t, int64_t) {}
void window::Status(std::string_view) {}
void console::Fraction(int64_t, int64_t) {}
void console::Status(std::string_view) {}
Dialogs& zenityDialogs() { static Dialogs* d = nullptr; return *d; }
ProgressWindow newWindow(std::string_view, Dialogs&) { return {std::make_unique<console>(), [] {}}; }
void complain(std::string_view text, Dialogs&) { std::fprintf(stderr, "%.*s\n", int(text.size()), text.data()); }
