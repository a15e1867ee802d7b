#pragma once
// A setting declared once beside its owner: the key it is stored under, what an absent value (or one of
// another type) reads as, and the notification posted after it is written through the key.
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/bytes.h"
#include "base/user_defaults.h"

namespace vexa {

// T is bool, std::int64_t, double, std::string_view (a text, read as std::string), Bytes (data) or
// UserDefaults::Json (a JSON value, read only when of the default's JSON type: object, array, ...). Keys of
// the last two are `inline const`, as their defaults are not constants.
template <typename T>
struct SettingKey {
    using Value = std::conditional_t<std::is_same_v<T, std::string_view>, std::string, T>;

    const char* key;
    T defaultValue;
    // Posted on the store's centre with the store as its object after each `set`; none: nothing is posted.
    const char* notification = nullptr;

    // The stored value when it has this type; the default otherwise.
    Value get(const UserDefaults& defaults) const {
        if constexpr (std::is_same_v<T, bool>) {
            return defaults.boolean(key).value_or(defaultValue);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
            return defaults.integer(key).value_or(defaultValue);
        } else if constexpr (std::is_same_v<T, double>) {
            return defaults.number(key).value_or(defaultValue);
        } else if constexpr (std::is_same_v<T, Bytes>) {
            return defaults.data(key).value_or(defaultValue);
        } else if constexpr (std::is_same_v<T, UserDefaults::Json>) {
            auto value = defaults.object(key);
            return value && value->type() == defaultValue.type() ? std::move(*value) : defaultValue;
        } else {
            static_assert(std::is_same_v<T, std::string_view>,
                          "a setting is a Boolean, a number, a text, data or a JSON value");
            if (auto text = defaults.string(key)) return *text;
            return std::string(defaultValue);
        }
    }

    // Writes the value, then posts the notification.
    void set(UserDefaults& defaults, const Value& value) const {
        if constexpr (std::is_same_v<T, Bytes>) {
            defaults.setData(key, value);
        } else {
            defaults.set(key, value);
        }
        announce(defaults);
    }

    // Forgets the stored value (it reads as the default again), then posts the notification.
    void remove(UserDefaults& defaults) const {
        defaults.remove(key);
        announce(defaults);
    }

private:
    void announce(UserDefaults& defaults) const {
        if (notification) defaults.notifications().post(notification, &defaults);
    }
};

}  // namespace vexa
