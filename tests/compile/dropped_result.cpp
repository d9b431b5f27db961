// Must not compile: a Result dropped unread is an error in this codebase.
#include "launcher/base/error.h"

namespace {
quillhaven::Result<> mayFail() { return quillhaven::fail("x"); }
}  // namespace

int main() { mayFail(); }
