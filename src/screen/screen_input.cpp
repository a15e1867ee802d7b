#include "screen/screen_input.h"

#include <mutex>

namespace vexa::screen {

namespace GuestScreenInput {
void releaseActiveInput() {}
}  // namespace GuestScreenInput

namespace MacScreenClipboard {
namespace {
std::mutex filesMutex;
std::vector<std::filesystem::path>& receivedFiles() {
    static std::vector<std::filesystem::path> files;
    return files;
}
}  // namespace

void recordReceivedFile(const std::filesystem::path& file) {
    std::lock_guard lock(filesMutex);
    receivedFiles().push_back(file);
}

void removeReceivedFiles() {
    std::lock_guard lock(filesMutex);
    for (const auto& file : receivedFiles()) {
        std::error_code ec;
        std::filesystem::remove(file, ec);
    }
    receivedFiles().clear();
}
}  // namespace MacScreenClipboard

}  // namespace vexa::screen
