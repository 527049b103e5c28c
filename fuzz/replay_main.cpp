// Replays fuzz inputs without libFuzzer: runs LLVMFuzzerTestOneInput once for
// every file named on the command line and every file in the directories
// named there (not recursively, dot files skipped, in name order).  A target
// that finds a fault aborts, as it does under the fuzzer; a missing path, an
// unreadable file or nothing to replay at all is an error as well.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) __attribute__((weak));

namespace {

namespace fs = std::filesystem;

bool replay(const fs::path& file) {
    // A buffer of exactly the input's size, so that a read past its end is
    // caught by the sanitizers as it is under libFuzzer.
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(file, ec);
    std::ifstream in(file, std::ios::binary);
    std::unique_ptr<std::uint8_t[]> data(new std::uint8_t[ec ? 0 : size]);
    if (ec || !in || !in.read(reinterpret_cast<char*>(data.get()), static_cast<std::streamsize>(size))) {
        std::fprintf(stderr, "cannot read %s\n", file.c_str());
        return false;
    }
    std::fprintf(stderr, "%s (%ju bytes)\n", file.c_str(), size);
    LLVMFuzzerTestOneInput(data.get(), static_cast<std::size_t>(size));
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (LLVMFuzzerInitialize != nullptr) LLVMFuzzerInitialize(&argc, &argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <file or directory>...\n", argv[0]);
        return 2;
    }
    std::size_t replayed = 0;
    for (int i = 1; i < argc; ++i) {
        const fs::path path = argv[i];
        std::error_code ec;
        std::vector<fs::path> files;
        if (fs::is_directory(path, ec)) {
            for (const auto& entry : fs::directory_iterator(path, ec))
                if (entry.is_regular_file() && entry.path().filename().c_str()[0] != '.')
                    files.push_back(entry.path());
            if (ec) {
                std::fprintf(stderr, "cannot list %s: %s\n", path.c_str(), ec.message().c_str());
                return 2;
            }
            std::sort(files.begin(), files.end());
        } else if (fs::is_regular_file(path, ec)) {
            files.push_back(path);
        } else {
            std::fprintf(stderr, "no such file or directory: %s\n", path.c_str());
            return 2;
        }
        for (const auto& file : files) {
            if (!replay(file)) return 2;
            ++replayed;
        }
    }
    std::printf("replayed %zu inputs\n", replayed);
    return replayed > 0 ? 0 : 2;
}
