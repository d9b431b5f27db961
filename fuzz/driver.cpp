// A small stand-in for libFuzzer, for toolchains whose clang can't build the
// launcher: it runs a target's LLVMFuzzerTestOneInput on every seed, then on
// random mutations of the seeds for a bounded time or number of runs. The
// code under test is built with -fsanitize-coverage=trace-pc, and a mutant
// that reaches a new branch joins the seeds, so the search is coverage-guided,
// if far cruder than libFuzzer's. Crashes are ASan/UBSan reports; the input
// that caused one is saved as crash-<hash> in the working folder.
//
//   fuzz_target [-max_total_time=S] [-runs=N] [-seed=N] [-max_len=N] [-dict=FILE] seed-dir-or-file...
//
// A dictionary holds words a mutation may insert, one a line in libFuzzer's
// form: "word" or name="word", with \\, \" and \xAB escapes; # starts a comment.
//
// Given only files, it runs each once: that replays a saved crash.
#include <fcntl.h>
#include <sanitizer/common_interface_defs.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

using Input = std::vector<uint8_t>;

// Branch coverage: each (previous block, block) pair lands in one slot. Plain
// arrays: the hook below must not call any code that is itself instrumented.
constexpr size_t kMapSize = 1 << 16;
uint8_t hits[kMapSize];
uint8_t seen[kMapSize];
uintptr_t previousBlock;

// The input being run, kept where the death callback can reach it.
const Input* current;

uint64_t fnv1a(const Input& in) {
    uint64_t h = 0xcbf29ce484222325;
    for (uint8_t b : in) h = (h ^ b) * 0x100000001b3;
    return h;
}

// Runs from ASan's and UBSan's fatal path, and from the time-out alarm.
void saveCurrent() {
    if (!current) return;
    char name[40];
    snprintf(name, sizeof name, "crash-%016llx", static_cast<unsigned long long>(fnv1a(*current)));
    int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
        [[maybe_unused]] auto n = write(fd, current->data(), current->size());
        close(fd);
    }
    char line[96];
    int len = snprintf(line, sizeof line, "\nfuzz: the input is saved as %s\n", name);
    [[maybe_unused]] auto n = write(2, line, len);
}

// The harnesses abort() when a property fails, which no sanitizer reports.
void onAbort(int) {
    [[maybe_unused]] auto n = write(2, "\nfuzz: abort(): the target found a property broken\n", 51);
    saveCurrent();
    signal(SIGABRT, SIG_DFL);
    raise(SIGABRT);
}

void onTimeout(int) {
    [[maybe_unused]] auto n = write(2, "\nfuzz: one input ran too long\n", 30);
    saveCurrent();
    _exit(70);
}

// True when the run reached a branch no earlier run reached.
bool runOne(const Input& in) {
    memset(hits, 0, sizeof hits);
    previousBlock = 0;
    current = &in;
    alarm(20);
    LLVMFuzzerTestOneInput(in.data(), in.size());
    alarm(0);
    current = nullptr;
    bool fresh = false;
    for (size_t i = 0; i < kMapSize; i++) {
        if (hits[i] && !seen[i]) {
            seen[i] = 1;
            fresh = true;
        }
    }
    return fresh;
}

class Mutator {
public:
    Mutator(uint64_t seed, size_t maxLen, std::vector<Input> words)
        : rng_(seed), maxLen_(maxLen), words_(std::move(words)) {}

    Input mutate(const std::vector<Input>& pool) {
        Input out = pool[below(pool.size())];
        for (size_t n = 1 + below(4); n > 0; n--) step(out, pool);
        if (out.size() > maxLen_) out.resize(maxLen_);
        return out;
    }

private:
    size_t below(size_t n) { return n ? std::uniform_int_distribution<size_t>(0, n - 1)(rng_) : 0; }

    void step(Input& in, const std::vector<Input>& pool) {
        static constexpr uint8_t kInteresting[] = {0, 1, 0x7f, 0x80, 0xff, '/', '.', '\\', '"', '=', '-', '0'};
        switch (below(in.empty() ? 2 : 7)) {
        case 0:
            // Half the insertions are of a dictionary word, when there are any.
            if (!words_.empty() && below(2) == 0) {
                const Input& word = words_[below(words_.size())];
                in.insert(in.begin() + below(in.size() + 1), word.begin(), word.end());
                break;
            } in.insert(in.begin() + below(in.size() + 1), uint8_t(below(256))); break;
        case 1: {  // splice in a piece of another input
            const Input& other = pool[below(pool.size())];
            if (other.empty()) break;
            size_t from = below(other.size()), len = 1 + below(std::min<size_t>(other.size() - from, 64));
            in.insert(in.begin() + below(in.size() + 1), other.begin() + from, other.begin() + from + len);
            break;
        }
        case 2: in[below(in.size())] ^= uint8_t(1 << below(8)); break;
        case 3: in[below(in.size())] = uint8_t(below(256)); break;
        case 4: in[below(in.size())] = kInteresting[below(std::size(kInteresting))]; break;
        case 5: {  // erase a run of bytes
            size_t from = below(in.size());
            in.erase(in.begin() + from, in.begin() + from + 1 + below(std::min<size_t>(in.size() - from, 16)));
            break;
        }
        case 6: {  // repeat a run of bytes
            size_t from = below(in.size()), len = 1 + below(std::min<size_t>(in.size() - from, 16));
            Input piece(in.begin() + from, in.begin() + from + len);
            in.insert(in.begin() + from, piece.begin(), piece.end());
            break;
        }
        }
    }

    std::mt19937_64 rng_;
    size_t maxLen_;
    std::vector<Input> words_;
};

// The words of a dictionary file; exits naming the line that isn't one.
std::vector<Input> readDictionary(const char* path) {
    std::ifstream f(path);
    if (!f) {
        fprintf(stderr, "fuzz: can't read the dictionary %s\n", path);
        exit(2);
    }
    std::vector<Input> words;
    std::string line;
    for (int number = 1; std::getline(f, line); number++) {
        std::string_view text = line;
        while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
        if (text.empty() || text.front() == '#') continue;
        size_t open = text.find('"');
        Input word;
        bool closed = false;
        for (size_t i = open == std::string_view::npos ? text.size() : open + 1; i < text.size(); i++) {
            if (text[i] == '"') {
                closed = true;
                break;
            }
            if (text[i] != '\\' || i + 1 == text.size()) {
                word.push_back(uint8_t(text[i]));
            } else if (uint8_t byte = 0; text[i + 1] == 'x' && i + 3 < text.size() &&
                                         std::from_chars(&text[i + 2], &text[i + 4], byte, 16).ptr == &text[i + 4]) {
                word.push_back(byte);
                i += 3;
            } else {
                word.push_back(uint8_t(text[++i]));
            }
        }
        if (!closed || word.empty()) {
            fprintf(stderr, "fuzz: %s:%d is no dictionary word\n", path, number);
            exit(2);
        }
        words.push_back(std::move(word));
    }
    return words;
}

Input readInput(const std::filesystem::path& path) {
    std::ifstream f(path, std::ios::binary);
    return Input(std::istreambuf_iterator<char>(f), {});
}

// Whether arg is the named flag; exits when its value is not a number.
bool flag(std::string_view arg, std::string_view name, uint64_t& value) {
    if (!arg.starts_with(name)) return false;
    std::string_view text = arg.substr(name.size());
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
        fprintf(stderr, "fuzz: %.*s needs a number\n", int(name.size()), name.data());
        exit(2);
    }
    return true;
}

}  // namespace

// Called by the code built with -fsanitize-coverage=trace-pc at every block.
extern "C" void __sanitizer_cov_trace_pc() {
    auto block = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
    hits[(block ^ previousBlock) % kMapSize] = 1;
    previousBlock = block >> 1;
}

int main(int argc, char** argv) {
    uint64_t seconds = 0, runs = 0, seed = std::random_device{}(), maxLen = 0;
    std::vector<Input> pool, words;
    bool sawDir = false;
    for (int i = 1; i < argc; i++) {
        std::string_view arg = argv[i];
        if (flag(arg, "-max_total_time=", seconds) || flag(arg, "-runs=", runs) || flag(arg, "-seed=", seed) ||
            flag(arg, "-max_len=", maxLen))
            continue;
        if (arg.starts_with("-dict=")) {
            words = readDictionary(argv[i] + 6);
            continue;
        }
        if (arg.starts_with("-")) {
            fprintf(stderr, "fuzz: unknown flag %s\n", argv[i]);
            return 2;
        }
        std::error_code ec;
        if (std::filesystem::is_directory(arg, ec)) {
            sawDir = true;
            for (const auto& entry : std::filesystem::directory_iterator(arg))
                if (entry.is_regular_file()) pool.push_back(readInput(entry.path()));
        } else if (std::filesystem::is_regular_file(arg, ec)) {
            pool.push_back(readInput(arg));
        } else {
            fprintf(stderr, "fuzz: no such seed file or folder: %s\n", argv[i]);
            return 2;
        }
    }
    __sanitizer_set_death_callback(saveCurrent);
    signal(SIGALRM, onTimeout);
    signal(SIGABRT, onAbort);

    pool.emplace_back();  // the empty input is always worth a run
    for (const Input& in : pool) runOne(in);
    fprintf(stderr, "fuzz: %zu seeds ran\n", pool.size());
    if (!sawDir || (seconds == 0 && runs == 0)) return 0;

    size_t largest = 0;
    for (const Input& in : pool) largest = std::max(largest, in.size());
    if (maxLen == 0) maxLen = std::max<size_t>(4096, 2 * largest);
    Mutator mutator(seed, maxLen, std::move(words));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    uint64_t done = 0;
    while ((runs == 0 || done < runs) && (seconds == 0 || std::chrono::steady_clock::now() < deadline)) {
        Input in = mutator.mutate(pool);
        if (runOne(in)) pool.push_back(std::move(in));
        done++;
    }
    fprintf(stderr, "fuzz: %llu mutated inputs ran (seed %llu), %zu inputs now in the pool\n",
            static_cast<unsigned long long>(done), static_cast<unsigned long long>(seed), pool.size());
    return 0;
}
