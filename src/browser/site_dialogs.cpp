#include "browser/site_dialogs.h"

#include <glib.h>

namespace vexa::browser {

std::optional<std::string> BrowserSiteDialogs::originText(const std::string& protocol, const std::string& host,
                                                          int port) {
    if ((protocol != "http" && protocol != "https") || host.empty()) return std::nullopt;
    std::string shown = host;
    if (shown.find(':') != std::string::npos && shown.front() != '[') shown = "[" + shown + "]";
    const int standard = protocol == "https" ? 443 : 80;
    std::string portPart = port < 1 || port == standard ? "" : ":" + std::to_string(port);
    return protocol + "://" + shown + portPart;
}

std::optional<std::string> BrowserSiteDialogs::originOfAddress(const std::string& address) {
    GUri* uri = g_uri_parse(address.c_str(), G_URI_FLAGS_NONE, nullptr);
    if (!uri) return std::nullopt;
    const std::string scheme = g_uri_get_scheme(uri) ? g_uri_get_scheme(uri) : "";
    const std::string host = g_uri_get_host(uri) ? g_uri_get_host(uri) : "";
    const int port = g_uri_get_port(uri);
    g_uri_unref(uri);
    return originText(scheme, host, port);
}

void BrowserSiteDialogs::show(platform::webview::PageDialog dialog, const std::optional<std::string>& pageAddress) {
    auto answer = std::move(dialog.answer);
    if (!answer) return;
    if (!available_ || request_.get()) {
        answer(std::nullopt);
        return;
    }
    using Kind = platform::webview::PageDialog::Kind;
    Request request;
    request.kind = dialog.kind == Kind::confirm  ? Request::Kind::confirm
                   : dialog.kind == Kind::prompt ? Request::Kind::prompt
                                                 : Request::Kind::alert;
    request.origin = pageAddress ? originOfAddress(*pageAddress) : std::nullopt;
    request.message = std::move(dialog.message);
    reply_ = std::move(answer);
    input_ = request.kind == Request::Kind::prompt ? dialog.defaultText : std::string();
    request_.set(std::move(request));
}

void BrowserSiteDialogs::finish(const Uuid& id, std::optional<std::string> text) {
    if (!request_.get() || request_.get()->id != id) return;
    auto reply = std::exchange(reply_, nullptr);
    input_.clear();
    request_.set(std::nullopt);
    if (reply) reply(std::move(text));
}

void BrowserSiteDialogs::setAvailable(bool available) {
    available_ = available;
    if (available) return;
    if (request_.get()) finish(request_.get()->id, std::nullopt);
    if (fileRequest_) {
        const auto id = fileRequest_->id;
        if (closeFileChooser) closeFileChooser();
        finishFileChooser(id, std::nullopt);
    }
}

void BrowserSiteDialogs::showFileChooser(platform::webview::FileChoice choice) {
    auto answer = std::move(choice.answer);
    if (!answer) return;
    if (!available_ || fileRequest_ || !presentFileChooser) {
        answer(std::nullopt);
        return;
    }
    FileRequest request;
    request.multiple = choice.multiple;
    fileRequest_ = request;
    fileReply_ = std::move(answer);
    if (!presentFileChooser(request)) finishFileChooser(request.id, std::nullopt);
}

void BrowserSiteDialogs::finishFileChooser(const Uuid& id, std::optional<std::vector<std::string>> paths) {
    if (!fileRequest_ || fileRequest_->id != id) return;
    fileRequest_.reset();
    auto reply = std::exchange(fileReply_, nullptr);
    if (reply) reply(std::move(paths));
}

}  // namespace vexa::browser
