/*
 * Turns stored device records and routes into the text of the tab bell and the state of a device's
 * switch. The bell collects device names and joins them through ICU, which works in UTF-16, so
 * names are converted on the way in and the finished list on the way out. The switch state is
 * always computed from the model, also right after a write, so it never depends on the value the
 * user asked for.
 */
#include "notifications/delivery/terminal_controls.h"

#include <unicode/ulistformatter.h>
#include <unicode/uloc.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <vector>

#include "base/strings.h"
#include "notifications/delivery/delivery_status.h"
#include "session/own_device.h"
#include "session/terminal_sharing.h"

namespace vexa::notifications {

namespace {

// Converts in two passes: the first has no buffer and only measures. It normally ends in a buffer
// overflow status, which must be reset because ICU functions do nothing when entered with a
// failure. The second fills exactly `length` units; the missing terminator is only a warning,
// which U_SUCCESS accepts. Malformed UTF-8 gives an empty string.
std::u16string utf16(const std::string& text) {
    UErrorCode status = U_ZERO_ERROR;
    std::int32_t length = 0;
    u_strFromUTF8(nullptr, 0, &length, text.data(), std::int32_t(text.size()), &status);
    std::u16string out(std::size_t(length), u'\0');
    status = U_ZERO_ERROR;
    u_strFromUTF8(out.data(), length, nullptr, text.data(), std::int32_t(text.size()), &status);
    return U_SUCCESS(status) ? out : std::u16string();
}

// Measures and converts like utf16. The sizes differ, for example "é" is one unit but two bytes,
// so the length has to be asked for; an unpaired surrogate gives an empty string.
std::string utf8(const std::u16string& text) {
    UErrorCode status = U_ZERO_ERROR;
    std::int32_t length = 0;
    u_strToUTF8(nullptr, 0, &length, text.data(), std::int32_t(text.size()), &status);
    std::string out(std::size_t(length), '\0');
    status = U_ZERO_ERROR;
    u_strToUTF8(out.data(), length, nullptr, text.data(), std::int32_t(text.size()), &status);
    return U_SUCCESS(status) ? out : std::string();
}

// "A, B and C" in the user's language; joined with ", " when the formatter is not there.
std::string andList(const std::vector<std::string>& names) {
    std::vector<std::u16string> wide;
    for (const auto& name : names) wide.push_back(utf16(name));
    std::vector<const UChar*> items;
    std::vector<std::int32_t> lengths;
    // The pointers are taken only once `wide` is complete: growing the vector moves its strings,
    // and short ones keep their characters inside the object, so earlier pointers would dangle.
    for (const auto& w : wide) {
        items.push_back(reinterpret_cast<const UChar*>(w.data()));
        lengths.push_back(std::int32_t(w.size()));
    }
    UErrorCode status = U_ZERO_ERROR;
    // The C and POSIX locales have no list words: the texts around the list are English then.
    std::string locale = uloc_getDefault();
    if (locale == "en_US_POSIX" || locale == "c" || locale.starts_with("c_")) locale = "en";
    UListFormatter* formatter = ulistfmt_openForType(locale.c_str(), ULISTFMT_TYPE_AND, ULISTFMT_WIDTH_WIDE, &status);
    std::u16string joined;
    if (U_SUCCESS(status) && formatter) {
        const auto length = ulistfmt_format(formatter, items.data(), lengths.data(), std::int32_t(items.size()),
                                            nullptr, 0, &status);
        // The call without a buffer reports the needed length through this status. Any other
        // outcome leaves `joined` empty and leads to the plain join below.
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            status = U_ZERO_ERROR;
            joined.assign(std::size_t(length), u'\0');
            ulistfmt_format(formatter, items.data(), lengths.data(), std::int32_t(items.size()),
                            reinterpret_cast<UChar*>(joined.data()), length, &status);
        }
    }
    if (formatter) ulistfmt_close(formatter);
    if (U_SUCCESS(status) && !joined.empty()) return utf8(joined);
    // Without ICU's list the names A, B and C become "A, B, C", with no word for "and".
    std::string plain;
    for (const auto& name : names) plain += (plain.empty() ? "" : ", ") + name;
    return plain;
}

}  // namespace

std::string bellRecipientsText(const session::DeviceTrust& trust, bool hovered) {
    if (!hovered) return localized("terminal.bell.hint");
    std::vector<std::string> names;
    for (const auto& person : trust.listedTerminalPeople())
        for (const auto& device : person.devices)
            if (notificationsOn(device) && trust.notificationRoute(device.id, std::nullopt))
                names.push_back(device.displayName());
    // Added last and without a condition, so the list is never empty and this computer always ends
    // it.
    names.push_back(localized("terminal.bell.local"));
    return andList(names);
}

DeviceToggleState deviceToggleState(const session::OwnDevice& own, const std::string& peer) {
    DeviceToggleState state;
    const auto device = ownedTerminalDevice(own, peer);
    state.enabled = device && notificationsOn(*device);
    const auto delivery = deliveryStatus(own, peer).delivery;
    state.routed = delivery == Delivery::push || delivery == Delivery::live;
    state.sensitive = device && device->isListed == true;
    // A device can be on and still unlisted: delivery is then unavailable, so it shows the waiting
    // title while `sensitive` is false.
    state.titleKey = state.enabled && !state.routed ? "terminal.recipient.waiting" : "terminal.recipient.title";
    const auto& listed = own.personalDirectory().devices().get();
    // Either sign is enough: a device that handed over an alert grant gets the phone hint even
    // when the personal directory does not hold it.
    const bool phone = (device && device->terminalAlertGrant) || std::ranges::any_of(listed, [&](const auto& d) {
                           return d.id == peer && d.kind == session::PersonalDevice::Kind::phone;
                       });
    state.hintKey = phone ? "terminal.recipient.phone" : "terminal.recipient.hint";
    return state;
}

DeviceToggleState writeDeviceToggle(session::OwnDevice& own, const std::string& peer, bool enabled) {
    own.setTerminalNotificationsEnabled(enabled, peer);
    return deviceToggleState(own, peer);
}

}  // namespace vexa::notifications
