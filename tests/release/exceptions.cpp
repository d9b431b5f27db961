// Linked exactly as the release launcher is, this checks that throwing and
// catching still work there: the unwinder finds the frame tables through
// glibc and the per-thread exception state is the launcher's own copy.
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

namespace {

int failures = 0;

void expect(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "exceptions: %s\n", what);
        ++failures;
    }
}

// Not inlined, so the exception crosses real frames.
[[gnu::noinline]] void thrower(int depth) {
    if (depth == 0) throw std::runtime_error("deep");
    thrower(depth - 1);
}

struct CountsInFlight {
    int* seen;
    ~CountsInFlight() { *seen = std::uncaught_exceptions(); }
};

void checkThread(const char* name) {
    try {
        thrower(20);
        expect(false, "nothing was thrown");
    } catch (const std::runtime_error& e) {
        expect(std::string(e.what()) == "deep", name);
    }

    // Rethrowing from inside a handler uses the stack of caught exceptions.
    std::exception_ptr saved;
    try {
        try {
            throw std::logic_error("inner");
        } catch (...) {
            saved = std::current_exception();
            try {
                throw std::out_of_range("nested");
            } catch (const std::out_of_range&) {
            }
            throw;
        }
    } catch (const std::logic_error& e) {
        expect(std::string(e.what()) == "inner", "rethrow lost the caught exception");
    }
    try {
        std::rethrow_exception(saved);
    } catch (const std::logic_error&) {
    } catch (...) {
        expect(false, "rethrow_exception threw the wrong type");
    }

    int seen = -1;
    try {
        CountsInFlight counter{&seen};
        throw 7;
    } catch (int) {
    }
    expect(seen == 1, "uncaught_exceptions was not 1 during unwinding");
    expect(std::uncaught_exceptions() == 0, "uncaught_exceptions was not 0 after the catch");

    // The launcher's JSON library reports malformed input by throwing.
    try {
        [[maybe_unused]] const auto value = nlohmann::json::parse("{\"unterminated\": ");
        expect(false, "malformed JSON was accepted");
    } catch (const nlohmann::json::parse_error&) {
    }
}

}  // namespace

int main() {
    checkThread("main thread");
    std::thread other([] { checkThread("second thread"); });
    other.join();
    if (failures == 0) std::puts("exceptions: thrown and caught");
    return failures == 0 ? 0 : 1;
}
