/*
 * Reads and writes the stored quality words and minimum frame rate, with high and 10 as the
 * fallbacks for what it cannot use. A setter compares first, stores next and posts last, so an
 * observer that reads the store on the notification finds the new value.
 */
#include "screen/screen_quality_preferences.h"

#include <cmath>

namespace vexa::screen {

namespace {

using protocol::GuestVideoQuality;
using protocol::ScreenVideoPreference;

const char* keyOf(ScreenQualityPreferences::Direction direction) {
    return direction == ScreenQualityPreferences::Direction::receive ? ScreenQualityPreferences::receiveQualityKey
                                                                     : ScreenQualityPreferences::sendQualityLimitKey;
}

void announce(UserDefaults& defaults) {
    defaults.notifications().post(ScreenQualityPreferences::didChangeNotification, &defaults);
}

}  // namespace

GuestVideoQuality ScreenQualityPreferences::quality(const UserDefaults& defaults, Direction direction) {
    const auto word = defaults.string(keyOf(direction));
    if (word == "medium") return GuestVideoQuality::medium;
    if (word == "low") return GuestVideoQuality::low;
    return GuestVideoQuality::high;
}

void ScreenQualityPreferences::setQuality(UserDefaults& defaults, GuestVideoQuality value, Direction direction) {
    // Compares what a reader would get, not the stored text: with nothing stored, setting high
    // neither writes nor posts.
    if (quality(defaults, direction) == value) return;
    defaults.set(keyOf(direction), std::string(protocol::qualityText(value)));
    announce(defaults);
}

double ScreenQualityPreferences::minimumFPS(const UserDefaults& defaults) {
    const auto stored = defaults.object(receiveMinimumFPSKey);
    if (!stored || !stored->is_number()) return defaultMinimumFPS;
    return ScreenVideoPreference::normalizedFPS(stored->get<double>());
}

void ScreenQualityPreferences::setMinimumFPS(UserDefaults& defaults, double fps) {
    const double normalized = ScreenVideoPreference::normalizedFPS(fps);
    const auto stored = defaults.object(receiveMinimumFPSKey);
    // Compares the raw number, not minimumFPS(). A stored text or a rate such as 7.3 is therefore
    // replaced by its normalised number even if readers already see that rate.
    if (stored && stored->is_number() && stored->get<double>() == normalized) return;
    defaults.set(receiveMinimumFPSKey, normalized);
    announce(defaults);
}

ScreenVideoPreference ScreenQualityPreferences::receivePreference(const UserDefaults& defaults) {
    return {quality(defaults, Direction::receive), minimumFPS(defaults)};
}

}  // namespace vexa::screen
