#pragma once
// A download's new local file, written on a serial queue so that the main thread never waits for the
// disk. Pieces are written in the order they are appended; the first error of a write ends the writing
// and is thrown by the next wait. Made and used on the main thread.
#include <memory>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/serial_queue.h"
#include "base/task.h"

namespace vexa::files {

class DownloadFile {
public:
    // Creates `path` (0600, exclusive) at once; throws std::system_error ("open") when it cannot.
    DownloadFile(std::shared_ptr<SerialQueue> queue, std::string path);
    // Discards the file unless it was closed.
    ~DownloadFile();
    DownloadFile(const DownloadFile&) = delete;
    DownloadFile& operator=(const DownloadFile&) = delete;

    // Queues the pieces after everything appended before.
    void append(std::vector<Bytes> pieces);
    // Resumes once at most `bytes` wait to be written; throws the error of a failed write.
    SuspendWith<void> drained(std::size_t bytes);
    // Resumes once everything is written and the file is closed; throws the error of a write or of the
    // close.
    Task<void> close();
    // Removes the file now and closes it on the queue, dropping what waits to be written and any error.
    void discard();

private:
    struct State;
    std::shared_ptr<SerialQueue> queue_;
    std::shared_ptr<State> state_;
    std::string path_;
    bool settled_ = false;
};

}  // namespace vexa::files
