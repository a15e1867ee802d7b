// The fixture's style sheet: the rules its views' classes need.
constexpr const char* sheet = R"css(
.demo-card { background-color: @vexa_surface; border-radius: 12px; }
.demo-badge.on, .demo-badge.off { font-weight: 600; }
.vexa-state-accent, .vexa-state-warning { color: @vexa_accent; }
.vexa-state-muted { color: @vexa_secondary_text; }
)css";
