// Answers that come back by push, handed to the outgoing link that waits for them.
#include "routes/outgoing_connections.h"
#include "session/session_model.h"

namespace vexa::routes {

Task<bool> OutgoingConnections::handlePushNotification(nlohmann::json payload) {
    if (!payload.is_object()) co_return false;
    const auto kind = payload.find("kind");
    const auto offerText = payload.find("session");
    const auto signal = payload.find("s");
    if (kind == payload.end() || *kind != "answer") co_return false;
    if (offerText == payload.end() || !offerText->is_string() || signal == payload.end() || !signal->is_string())
        co_return false;
    const auto offer = Uuid::parse(offerText->get<std::string>());
    if (!offer) co_return false;
    std::weak_ptr<session::SessionModel> awaiting;
    for (const auto& l : links.get()) {
        if (l.model && l.model->isAwaitingBilateralAnswer(*offer)) {
            awaiting = l.model;
            break;
        }
    }
    if (awaiting.expired()) co_return false;
    std::string answer = signal->get<std::string>();
    auto receiving = session::SessionModel::receivePushAnswer(awaiting, std::move(answer), *offer);
    co_return co_await std::move(receiving);
}

}  // namespace vexa::routes
