#pragma once
// A key-exchange connection whose engine the test plays: descriptions and accepted answers complete
// at once (or wait until the test settles them), sends are recorded, and the test raises the
// connection's events itself.
#include <deque>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/main_loop.h"
#include "keyexchange/connection.h"

namespace vexa::keyexchange::testing {

class ScriptedConnection final : public KeyExchangeConnection {
public:
    struct DescriptionCall {
        std::optional<std::string> offer;
        std::optional<std::string> stunURL;
    };

    // What a description call returns; none leaves it waiting in `pendingDescriptions`.
    std::optional<std::string> description = std::string("v=0\r\ns=scripted\r\n");
    std::vector<DescriptionCall> descriptions;
    std::deque<Resolver<std::string>> pendingDescriptions;
    std::vector<std::string> accepted;
    std::vector<std::string> sent;
    std::optional<std::string> failSend;  // sends fail with this text
    int closes = 0;
    std::weak_ptr<transport::TransportObserver> observer;

    void setObserver(std::weak_ptr<transport::TransportObserver> o) override { observer = std::move(o); }

    Task<std::string> createKeyExchangeDescription(std::optional<std::string> offer,
                                                   std::optional<std::string> stunURL) override {
        descriptions.push_back({std::move(offer), std::move(stunURL)});
        auto wait = suspendWith<std::string>([this](Resolver<std::string> r) {
            if (description) r.resolve(*description);
            else pendingDescriptions.push_back(r);
        });
        return awaiting(std::move(wait));
    }
    Task<void> acceptAnswer(std::string answer) override {
        accepted.push_back(std::move(answer));
        co_return;
    }
    Task<void> sendExchange(std::string text) override {
        if (failSend) throw std::runtime_error(*failSend);
        sent.push_back(std::move(text));
        co_return;
    }
    Task<void> close() override {
        ++closes;
        co_return;
    }

    bool observed() const { return !observer.expired(); }
    void emit(transport::TransportEvent::Kind kind, std::string text = {}) {
        if (auto o = observer.lock()) o->transportEvent({kind, std::move(text)});
        MainLoop::drain();
    }

private:
    template <typename T>
    static Task<T> awaiting(SuspendWith<T> wait) {
        co_return co_await std::move(wait);
    }
};

}  // namespace vexa::keyexchange::testing
