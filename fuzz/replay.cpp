// Runs a fuzz target's entry function over saved inputs, so that every CTest
// run (with the sanitizers, and under wine) repeats the checks inside the
// fuzzers on their corpus and on every finding kept as a regression.
//   replay_TARGET FOLDER_OR_FILE...
// Names starting with '.' are skipped; a folder that does not exist is an
// error.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdint.h>
#include <stdio.h>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

void replay(const std::filesystem::path &file)
{
    std::ifstream in(file, std::ios::binary);
    const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
    // An empty input is passed as a null pointer, as libFuzzer may.
    LLVMFuzzerTestOneInput(bytes.empty() ? nullptr : bytes.data(), bytes.size());
}

} // namespace

int main(int argc, char **argv)
{
    size_t replayed = 0;
    for (int i = 1; i < argc; ++i) {
        const std::filesystem::path place = argv[i];
        std::error_code error;
        if (std::filesystem::is_regular_file(place, error)) {
            replay(place);
            ++replayed;
            continue;
        }
        if (!std::filesystem::is_directory(place, error)) {
            fprintf(stderr, "replay: %s: no such file or folder\n", argv[i]);
            return 1;
        }
        std::vector<std::filesystem::path> files;
        for (const auto &entry : std::filesystem::directory_iterator(place))
            if (entry.is_regular_file() && entry.path().filename().string()[0] != '.')
                files.push_back(entry.path());
        std::sort(files.begin(), files.end());
        for (const auto &file : files) {
            replay(file);
            ++replayed;
        }
    }
    printf("replayed %zu inputs\n", replayed);
    return 0;
}
