#include "app/system_services.h"

#include <optional>
#include <string_view>

#include <gio/gio.h>
#include <glib.h>

#include "agent/mcp_listener.h"
#include "app/app_delegate.h"
#include "base/app_identity.h"
#include "base/debug_log.h"
#include "base/strings.h"
#include "pairing/errors.h"
#include "pairing/pairing_identity.h"
#include "platform/keychain/keychain.h"
#include "platform/notify/notification_text.h"
#include "signaling/client.h"
#include "signaling/push_progress.h"

namespace vexa::app {

namespace {

// The gateway's "/device/register" address, from a base address the gateway client accepts.
std::optional<std::string> pushRegistrationURL(const std::string& gateway) {
    try {
        const std::string push = signaling::APNSGateway::normalizedGatewayURL(gateway);
        return push.substr(0, push.size() - std::string_view("/push").size()) + "/device/register";
    } catch (const pairing::APNSGatewayError&) {
        return std::nullopt;
    }
}

}  // namespace

void writeSystemLog(const std::string& line) {
    g_log_structured("vexa", G_LOG_LEVEL_MESSAGE, "SYSLOG_IDENTIFIER", "vexa", "MESSAGE", "%s", line.c_str());
}

void ApplicationNotificationCenter::setCategories(std::vector<dashboard::NotificationCategory> categories) {
    categories_ = std::move(categories);
}

void ApplicationNotificationCenter::post(const Notice& notice) {
    GApplication* application = g_application_get_default();
    if (!application) return;
    auto target = [&](const std::string& action) {
        const std::string text = nlohmann::json{{"action", action}, {"payload", notice.payload}}.dump();
        return g_variant_new_string(text.c_str());
    };
    const auto texts = platform::notify::desktopTexts(notice.title, notice.body);
    GNotification* shown = g_notification_new(texts.summary.c_str());
    g_notification_set_body(shown, texts.body.c_str());
    g_notification_set_category(shown, notice.category.c_str());
    g_notification_set_default_action_and_target_value(shown, "app.connection-notice", target("default"));
    // The desktop asks for no authentication before a button: declining goes without it. There is
    // never an accept button.
    for (const auto& category : categories_) {
        if (category.identifier != notice.category) continue;
        for (const auto& action : category.actions)
            g_notification_add_button_with_target_value(shown, localized(action.titleKey).c_str(),
                                                        "app.connection-notice", target(action.identifier));
    }
    g_application_send_notification(application, notice.id.c_str(), shown);
    g_object_unref(shown);
}

void installConnectionNoticeAction(GApplication* application, std::weak_ptr<VEXAAppDelegate> delegate) {
    GSimpleAction* noticeAction = g_simple_action_new("connection-notice", G_VARIANT_TYPE_STRING);
    g_signal_connect_data(
        noticeAction, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant* parameter, gpointer data) {
            auto self = static_cast<std::weak_ptr<VEXAAppDelegate>*>(data)->lock();
            if (!self || !parameter) return;
            const auto answer = nlohmann::json::parse(g_variant_get_string(parameter, nullptr), nullptr, false);
            if (!answer.is_object() || !answer.contains("action") || !answer["action"].is_string()) return;
            self->handleNotificationAction(answer["action"].get<std::string>(),
                                           answer.value("payload", nlohmann::json()));
        }),
        new std::weak_ptr<VEXAAppDelegate>(std::move(delegate)),
        +[](gpointer data, GClosure*) { delete static_cast<std::weak_ptr<VEXAAppDelegate>*>(data); }, GConnectFlags(0));
    g_action_map_add_action(G_ACTION_MAP(application), G_ACTION(noticeAction));
    g_object_unref(noticeAction);
}

Task<bool> ApplicationNotificationCenter::requestAuthorization(unsigned options) {
    (void)options;
    co_return true;
}

BrokerRemoteNotifications::BrokerRemoteNotifications(std::shared_ptr<const signaling::PushGateway> gateway)
    : gateway_(std::move(gateway)) {}
BrokerRemoteNotifications::~BrokerRemoteNotifications() = default;

void BrokerRemoteNotifications::setHandlers(Handlers handlers) { handlers_ = std::move(handlers); }

void BrokerRemoteNotifications::registerForRemoteNotifications(unsigned types) {
    (void)types;
    const auto& settings = gateway_->settings();
    const std::string environment = signaling::apnsEnvironment();
    if (!settings.hasGateway(environment)) {
        notifications_.reset();
        DebugLogStore::log("push.registration.skipped reason=no-gateway environment=" + environment);
        if (handlers_.noGateway) handlers_.noGateway();
        return;
    }
    // The broker secret goes only where push requests may go: the same rule for the gateway's address.
    auto registrationURL = pushRegistrationURL(settings.gateway(environment));
    // Asked again while registration waits for the same gateway: try now rather than after the back-off.
    std::string authorityText;
    if (settings.trustedAuthorities) {
        gchar* text = nullptr;
        if (g_file_get_contents(settings.trustedAuthorities->c_str(), &text, nullptr, nullptr)) authorityText = text;
        g_free(text);
    }
    if (notifications_ && registrationURL == registrationURL_ && settings.trustedAuthorities == trustedAuthorities_ &&
        authorityText == trustedAuthorityText_) {
        notifications_->retryNow();
        return;
    }
    notifications_.reset();
    if (!registrationURL) {
        DebugLogStore::log("push.registration.failed");
        if (handlers_.failure) handlers_.failure("registration address invalid");
        return;
    }
    registrationURL_ = *registrationURL;
    trustedAuthorities_ = settings.trustedAuthorities;
    trustedAuthorityText_ = std::move(authorityText);
    platform::push::Configuration configuration;
    configuration.environment = environment;
    configuration.registrationURL = std::move(*registrationURL);
    configuration.keychainService = bundleIdentifier() + ".pushRegistration.v1";
    configuration.trustedAuthorities = settings.trustedAuthorities;
    configuration.keychain = platform::keychain::systemKeychain();
    platform::push::Delegate delegate;
    delegate.didRegister = [this](const Bytes& token) {
        if (handlers_.token) handlers_.token(token);
    };
    delegate.didFailToRegister = [this](const std::string& reason) {
        DebugLogStore::log("push.registration.failed");
        if (handlers_.failure) handlers_.failure(reason);
    };
    delegate.cannotReachGateway = [this](const std::string& reason) {
        DebugLogStore::log("push.registration.unreachable");
        if (handlers_.unreachable) handlers_.unreachable(reason);
    };
    delegate.didReceive = [this](const nlohmann::json& message) {
        if (handlers_.message) handlers_.message(message);
    };
    notifications_ = std::make_unique<platform::push::RemoteNotifications>(std::move(configuration), delegate);
    notifications_->registerForRemoteNotifications();
}

void BrokerRemoteNotifications::unregisterForRemoteNotifications() { notifications_.reset(); }

AppEnvironment AppEnvironment::standard(Services services) {
    AppEnvironment environment;
    environment.services = std::move(services);
    environment.notificationCenter = std::make_shared<ApplicationNotificationCenter>();
    environment.remoteNotifications = std::make_shared<BrokerRemoteNotifications>(environment.services.gateway);
    environment.systemLog = writeSystemLog;
    environment.agentSocketPath = agent::agentSocketPath();
    environment.identityLoader = [defaults = environment.services.defaults, peerData = environment.services.peerData] {
        pairing::PairingIdentity::LoadOptions options;
        options.defaults = defaults;
        options.peerData = peerData;
        return pairing::PairingIdentity::loadOnKeychainQueue(std::move(options));
    };
    return environment;
}

}  // namespace vexa::app
