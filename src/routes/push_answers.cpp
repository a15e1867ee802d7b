// Remote notifications for the outgoing side: an enrolment reply for this Mac's own model, and an
// answer that came back by push for the link that awaits it.
#include "routes/outgoing_connections.h"
#include "session/own_device.h"
#include "settings/connection_routes.h"

namespace vexa::routes {

// Resolves to false for a payload that is malformed, of another kind or awaited by no link; those
// paths return before any link is touched.
Task<bool> OutgoingConnections::handlePushNotification(nlohmann::json payload) {
    using settings::ConnectionRoute;
    if (!settings::isEnabled(ConnectionRoute::apns, *ownDevice()->cloudPreferences())) co_return false;
    if (!payload.is_object()) co_return false;
    const auto kind = payload.find("kind");
    if (kind == payload.end() || !kind->is_string()) co_return false;
    if (*kind == "enrollment-reply") {
        auto replying = session::RegistrationExchange::receiveEnrollmentReply(setup_, payload);
        co_return co_await std::move(replying);
    }
    if (*kind != "answer") co_return false;
    const auto offerText = payload.find("session");
    const auto signal = payload.find("s");
    if (offerText == payload.end() || !offerText->is_string() || signal == payload.end() || !signal->is_string())
        co_return false;
    const auto offer = Uuid::parse(offerText->get<std::string>());
    if (!offer) co_return false;
    std::optional<Link> awaiting;
    for (const auto& l : links.get()) {
        const auto* model = deviceOf(l);
        // Only an explicit false shuts a link out: an unset preference differs from
        // optional(false) and passes.
        if (!model || model->cloudPreferences()->boolean("connection.apns") == std::optional<bool>(false)) continue;
        // The phase alone is not enough, since several links may await answers at once; the
        // offer's id picks the one this answer belongs to.
        if (model->linkPhase().get() != session::Phase::awaitingAnswer ||
            !model->pushExchange().isAwaitingBilateralAnswer(*offer))
            continue;
        awaiting = l;
        break;
    }
    if (!awaiting || !isCurrentLink(awaiting->id, awaiting->model)) co_return false;
    // The copied Link holds its model strongly. It is reduced to a weak reference before the
    // await, so an answer still being received does not by itself keep a removed link's model
    // alive.
    std::weak_ptr<session::SessionModel> model = awaiting->model;
    awaiting.reset();
    std::string answer = signal->get<std::string>();
    auto receiving = session::PushExchange::receiveAnswer(model, std::move(answer), *offer);
    co_return co_await std::move(receiving);
}

}  // namespace vexa::routes
