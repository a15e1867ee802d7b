// The file channel of a session's transport.
#include "session/session_transport.h"

namespace vexa::session {

Task<void> SessionTransport::sendFileFrame(std::vector<protocol::FileFrameEnvelope> frames) {
    (void)frames;
    throw protocol::FileTransferError(protocol::FileTransferFailure::invalidResponse);
    co_return;
}

}  // namespace vexa::session
