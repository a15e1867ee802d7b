#pragma once
// The names the connection drawings give the palette's colours, each an alias of the application's
// palette entry of the same value (its CSS name, resolved per light or dark look).
namespace vexa::dashboard::palette {

inline constexpr const char* activeTint = "vexa_accent_text";
inline constexpr const char* activeFill = "vexa_accent_soft_fill";
inline constexpr const char* activeBorder = "vexa_accent_border";
inline constexpr const char* inactiveFill = "vexa_raised_surface";
inline constexpr const char* connectedGreen = "vexa_accent";
inline constexpr const char* primaryText = "vexa_primary_text";
inline constexpr const char* mutedText = "vexa_secondary_text";
inline constexpr const char* tertiaryText = "vexa_tertiary_text";
inline constexpr const char* cardBackground = "vexa_surface";
inline constexpr const char* cardBorder = "vexa_hairline";
inline constexpr const char* strongBorder = "vexa_strong_hairline";
inline constexpr const char* pageBackground = "vexa_window_background";
inline constexpr const char* error = "vexa_danger";
// The system's teal: the answer on its way back.
inline constexpr const char* teal = "vexa_teal";

}  // namespace vexa::dashboard::palette
