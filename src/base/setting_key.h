#pragma once
// A setting declared once beside its owner: the key it is stored under, what an absent value (or one of
// another type) reads as, and the notification posted after it is written through the key.
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/notification_center.h"
#include "base/user_defaults.h"

namespace vexa {

// T is bool, std::int64_t, double or std::string_view (a text, read as std::string).
template <typename T>
struct SettingKey {
    using Value = std::conditional_t<std::is_same_v<T, std::string_view>, std::string, T>;

    const char* key;
    T defaultValue;
    // Posted with the store as its object after each `set`; none: nothing is posted.
    const char* notification = nullptr;

    // The stored value when it has this type; the default otherwise.
    Value get(const UserDefaults& defaults) const {
        if constexpr (std::is_same_v<T, bool>) {
            return defaults.boolean(key).value_or(defaultValue);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
            return defaults.integer(key).value_or(defaultValue);
        } else if constexpr (std::is_same_v<T, double>) {
            return defaults.number(key).value_or(defaultValue);
        } else {
            static_assert(std::is_same_v<T, std::string_view>, "a setting is a Boolean, a number or a text");
            if (auto text = defaults.string(key)) return *text;
            return std::string(defaultValue);
        }
    }

    // Writes the value, then posts the notification.
    void set(UserDefaults& defaults, const Value& value) const {
        defaults.set(key, value);
        if (notification) NotificationCenter::defaultCenter().post(notification, &defaults);
    }
};

}  // namespace vexa
