/*
 * Builds the one style sheet that the views share and puts it on the default display. The text
 * starts as a built-in block of rules and grows as views hand in their own, while a single CSS
 * provider on the display is reloaded from that text. Both the text and the provider live in one
 * process-wide record that the three public functions reach through the same accessor. Views can
 * hand in rules before a display exists: the text collects them, and the first install that finds
 * a display loads everything gathered so far. Colours are named rather than fixed in most of the
 * window's own rules, and a low-priority provider defines those names until a stronger one does.
 */
#include "ui/style_sheet.h"

#include <vector>

#include "ui/appearance.h"
#include "ui/symbols.h"

namespace vexa::ui {

namespace {

// The order of the rules matters, because at equal specificity the later one wins. For example,
// button.vexa-primary-button:hover and button.vexa-primary-button.toolbar each count one element
// and two classes or states, so a hovered toolbar button gets the 12px side padding, not 16px,
// only because the toolbar rule comes second. Moving a block can therefore change its look without
// any rule being edited. The raw string lets quotes such as those around tnum stand unescaped, and
// it ends at the first closing bracket followed by css and a quote, so that sequence must not
// appear inside.
constexpr const char* sheet = R"css(
/* The palette classes, the buttons and the terminal chips of every view. The palette (@vexa_*) is the
   application's for the current light or dark look, so these rules follow a change of appearance without
   being reloaded. */
.vexa-window-background { background-color: @vexa_window_background; color: @vexa_primary_text; }
.vexa-surface { background-color: @vexa_surface; }
.vexa-raised-surface { background-color: @vexa_raised_surface; }
.vexa-sidebar { background-color: @vexa_sidebar_background; }
.vexa-browser-chrome { background-color: @vexa_browser_chrome; }
.vexa-terminal-chrome { background-color: @vexa_terminal_chrome; }
.vexa-dark-canvas { background-color: @vexa_dark_canvas; }

.vexa-primary-text { color: @vexa_primary_text; }
.vexa-secondary-text { color: @vexa_secondary_text; }
.vexa-tertiary-text { color: @vexa_tertiary_text; }
.vexa-accent-text { color: @vexa_accent_text; }
.vexa-positive-text { color: @vexa_accent; }
.vexa-danger-text { color: @vexa_danger; }
.vexa-warning-text { color: @vexa_warning; }

.vexa-accent-soft { background-color: @vexa_accent_soft_fill; border: 1px solid @vexa_accent_border; }
.vexa-hairline { border: 1px solid @vexa_hairline; }
.vexa-card { background-color: @vexa_surface; border: 1px solid @vexa_hairline; border-radius: 12px; padding: 18px; }
/* A settings form's section (ui::formSection), wherever the form is shown. */
.vexa-settings-card { background-color: @vexa_surface; border: 1px solid @vexa_hairline; border-radius: 10px;
                      padding: 10px 12px; }
/* A card whose blocks bring their own padding. */
.vexa-plain-card { background-color: @vexa_surface; border: 1px solid @vexa_hairline; border-radius: 12px; }
.vexa-strong-hairline { border: 1px solid @vexa_strong_hairline; }
/* A terminal alert's in-app banner over the main window: a floating card. */
.vexa-terminal-banner { background-color: @vexa_surface; color: @vexa_primary_text; border: 1px solid @vexa_hairline;
  border-radius: 12px; padding: 12px; box-shadow: 0 4px 12px rgba(0,0,0,0.22); }

.vexa-selected { background-color: @vexa_selected_fill; color: @vexa_selected_text; }
.vexa-emphasis { background-color: @vexa_emphasis_fill; color: @vexa_emphasis_text; }

/* Primary button: bold label on the primary fill (a deep green in the light look, the accent in the dark). */
button.vexa-primary-button,
button.vexa-primary-button:hover,
button.vexa-primary-button:active,
button.vexa-primary-button:checked,
button.vexa-primary-button:disabled {
  background-color: @vexa_primary_button_fill;
  background-image: none;
  color: @vexa_primary_button_text;
  font-weight: bold;
  padding: 0 16px;
  min-height: 28px;
  border: none;
  border-radius: 8px;
  box-shadow: none;
  text-shadow: none;
  outline-color: @vexa_accent_border;
}
button.vexa-primary-button.toolbar {
  font-size: 13px;
  font-weight: 600;
  padding: 0 12px;
}
button.vexa-primary-button label { color: @vexa_primary_button_text; }
button.vexa-primary-button:active { opacity: 0.8; }
button.vexa-primary-button:disabled { opacity: 0.45; }

/* Secondary button: the raised surface outlined by a hairline. */
button.vexa-secondary-button,
button.vexa-secondary-button:hover,
button.vexa-secondary-button:active,
button.vexa-secondary-button:checked,
button.vexa-secondary-button:disabled {
  background-color: @vexa_raised_surface;
  background-image: none;
  color: @vexa_primary_text;
  font-weight: 500;
  padding: 0 14px;
  /* 28 px with the border, which GTK draws outside the minimum. */
  min-height: 26px;
  border: 1px solid @vexa_hairline;
  border-radius: 8px;
  box-shadow: none;
  text-shadow: none;
}
button.vexa-secondary-button label { color: @vexa_primary_text; }
button.vexa-secondary-button.destructive,
button.vexa-secondary-button.destructive label { color: @vexa_danger; }
button.vexa-secondary-button:active { opacity: 0.75; }
button.vexa-secondary-button:disabled { opacity: 0.45; }

/* The back row above a detail page: its chevron and text. */
.vexa-back-row-label { font-size: 12px; font-weight: 500; color: @vexa_secondary_text; }

/* A peer's own page: its name and status line. */
.vexa-peer-title { font-size: 24px; font-weight: 700; }
.vexa-peer-status { font-size: 12px; }
.vexa-card.vexa-guest-card { padding: 16px; }

/* A peer's tab chips and the badges over a remote terminal's corner. */
.vexa-capsule {
  background-color: alpha(@vexa_raised_surface, 0.9);
  border-radius: 999px;
  font-size: 11px;
  font-weight: 500;
}
/* The title only: a chip's status line keeps its own colour. */
button.vexa-chip label.vexa-chip-title { color: @vexa_secondary_text; }
button.vexa-chip-current { background-color: alpha(@vexa_accent_text, 0.12); border-radius: 8px; }
button.vexa-chip-current label.vexa-chip-title { color: @vexa_accent_text; font-weight: 600; }

/* The pairing screens. */
.pairing-primary-text { color: @vexa_primary_text; }
.pairing-secondary-text { color: @vexa_secondary_text; }
.pairing-success-accent { color: @vexa_accent_text; }
.pairing-failure-text { color: @vexa_danger; }
.pairing-glyph { border-radius: 30%; background-color: @vexa_raised_surface; border: 1px solid @vexa_hairline; color: @vexa_secondary_text; }
.pairing-glyph.success { background-color: @vexa_accent_soft_fill; border-color: @vexa_accent_border; color: @vexa_accent_text; }
.pairing-glyph.accent { background-color: alpha(@vexa_accent, 0.09); border-color: alpha(@vexa_accent, 0.17); color: @vexa_accent; }
.pairing-badge { border-radius: 16px; border: 1.5px solid @vexa_strong_hairline; min-width: 32px; min-height: 32px; }
.pairing-badge.waiting { color: @vexa_accent_text; }
.pairing-badge.unconfirmed { color: @vexa_warning; border-color: @vexa_secondary_text; }
.pairing-badge.unconfirmed.text { border-style: none; padding: 0 8px; }
.pairing-badge.connected { color: @vexa_accent_text; border-color: @vexa_accent; }
.pairing-badge.failed { color: @vexa_danger; border-color: @vexa_danger; }
.pairing-tile { background-color: @vexa_raised_surface; border: 1px solid @vexa_strong_hairline; border-radius: 10px; padding: 10px 12px; font-family: monospace; font-size: 26px; font-weight: 600; letter-spacing: 0.04em; color: @vexa_primary_text; }
.pairing-hint { background-color: alpha(@vexa_warning, 0.1); border-radius: 6px; padding: 8px 10px; color: @vexa_warning; }
.pairing-code-caption { letter-spacing: 0.8px; }
.vexa-warning-banner { background-color: alpha(@vexa_warning, 0.12); border: 1px solid alpha(@vexa_warning, 0.35); border-radius: 12px; padding: 10px 14px; }
.pairing-paste-panel { border: 1.5px dashed @vexa_strong_hairline; border-radius: 12px; padding: 26px 18px 18px 18px; }
.pairing-instructions { background-color: @vexa_surface; border: 1px solid @vexa_hairline; border-radius: 12px; padding: 15px 16px; }
.pairing-step-badge { border-radius: 13px; background-color: @vexa_raised_surface; border: 1px solid @vexa_hairline; color: @vexa_secondary_text; font-family: monospace; font-weight: 600; }
.pairing-step-badge.active { background-color: @vexa_emphasis_fill; border-color: transparent; color: @vexa_emphasis_text; }
.pairing-step-badge.complete { background-color: @vexa_accent_soft_fill; border-color: @vexa_accent_border; color: @vexa_accent_text; }
.pairing-step-title.pending { color: @vexa_secondary_text; }
.pairing-step-title.active, .pairing-step-title.complete { color: @vexa_primary_text; font-weight: 600; }
.pairing-step-number { background-color: @vexa_raised_surface; border-radius: 11px; min-width: 22px; min-height: 22px; font-family: monospace; font-weight: 600; color: @vexa_secondary_text; }
.pairing-segments { background-color: @vexa_raised_surface; border-radius: 11px; padding: 3px; }
.pairing-segment { min-height: 38px; border-radius: 8px; background: none; box-shadow: none; border: none; color: @vexa_secondary_text; font-weight: 600; }
.pairing-segment.selected { background-color: @vexa_surface; color: @vexa_accent_text; }
.pairing-scanner { background-color: black; color: white; border-radius: 15px; }
.pairing-scanner label { color: white; }
/* A button on the black page keeps its own theme colours. */
.pairing-scanner button label { color: inherit; }
.pairing-qr-square { background-color: white; border-radius: 12px; padding: 6px; }
.pairing-sheet { background-color: @vexa_window_background; }
.pairing-sheet-header { background-color: @vexa_surface; padding: 16px; }

/* The connection status views. */
.status-page { background-color: @vexa_window_background; }
.status-card { background-color: @vexa_surface; border: 1px solid @vexa_hairline; border-radius: 12px; }
.status-detail-card { background-color: @vexa_surface; border: 0.75px solid @vexa_hairline; border-radius: 12px; color: @vexa_primary_text; }
.status-card-title { font-weight: 600; color: @vexa_secondary_text; padding-left: 4px; }
.status-chip { font-weight: 500; font-feature-settings: "tnum"; padding: 4px 9px; border-radius: 999px; background-color: @vexa_raised_surface; color: @vexa_secondary_text; }
.status-chip.highlighted { background-color: @vexa_accent_soft_fill; color: @vexa_accent_text; }
.status-muted { color: @vexa_secondary_text; }
.status-tertiary { color: @vexa_tertiary_text; }
.status-mono { font-family: monospace; font-feature-settings: "tnum"; }
.status-tnum { font-feature-settings: "tnum"; }
.status-semibold { font-weight: 600; }
.status-row { padding: 6px 14px; min-height: 32px; }
.status-disclosure { background: none; border: none; box-shadow: none; padding: 0; border-radius: 0; }
.status-stage-title { font-weight: 600; }
.status-latency { font-family: monospace; font-feature-settings: "tnum"; }
/* The rates and times of a connection's traffic grid: callout size, monospaced, semibold. */
.status-metric { font-size: 12px; font-family: monospace; font-weight: 600; }
.status-divider { background-color: @vexa_hairline; min-height: 1px; }

/* The hotspot diagram. */
.hotspot-token { min-width: 26px; min-height: 26px; border-radius: 14px; background-color: @vexa_surface;
                 border: 1px solid @vexa_accent_border; color: @vexa_accent_text; }
.hotspot-node { color: @vexa_secondary_text; }
.hotspot-node-name { font-weight: 500; }
.hotspot-node-address { font-family: monospace; }
.hotspot-title { font-weight: 500; color: @vexa_accent_text; }

/* The connection figures. */
.connection-figures { font-feature-settings: "tnum"; }
.connection-muted { color: @vexa_secondary_text; }
.connection-figure { color: @vexa_primary_text; }
.connection-send-symbol { color: @vexa_accent; }

/* The settings pickers and notes. */
.vexa-picker { background-color: @vexa_raised_surface; border: 1px solid @vexa_hairline;
               border-radius: 8px; padding: 2px; }
.vexa-picker:disabled { opacity: 0.55; }
.vexa-picker > button { min-height: 20px; padding: 0 2px; border-radius: 6px; border: 1px solid transparent;
                        background: none; box-shadow: none; font-size: 11px; font-weight: 600;
                        color: @vexa_secondary_text; }
.vexa-picker > button.condensed { font-size: 8.8px; }
.vexa-picker > button.selected-first { background-color: @vexa_surface; border-color: @vexa_hairline;
                                       color: @vexa_primary_text; }
.vexa-picker > button.selected-solid { background-color: @vexa_accent_text; color: @vexa_selected_text; }
.vexa-picker > button.selected-tinted { background-color: @vexa_accent_soft_fill; border-color: @vexa_accent_border;
                                        color: @vexa_accent_text; }
/* A settings form's slider: its filled part in the form's tint, the green of the form's switches, where the
   toolkit would draw its own blue. */
scale.vexa-form-tint > trough > highlight,
scale.vexa-form-tint:hover > trough > highlight,
scale.vexa-form-tint:focus > trough > highlight { background-color: @vexa_accent; border-color: @vexa_accent; }
scale.vexa-form-tint:disabled > trough > highlight { background-color: alpha(@vexa_accent, 0.45); border-color: transparent; }
.vexa-note { color: @vexa_secondary_text; }
.vexa-note.strong { color: @vexa_warning; }
/* The small and mini control sizes: a lower control with a smaller label. */
button.vexa-small-control, .vexa-small-control > button { min-height: 22px; padding-top: 0; padding-bottom: 0;
  font-size: 12px; }
switch.vexa-mini-switch { border-radius: 9px; font-size: 9px; }
switch.vexa-mini-switch > slider { min-width: 14px; min-height: 14px; }
/* A message that stands in for an alert over a view. */
.vexa-alert { background-color: @vexa_surface; border: 1px solid @vexa_strong_hairline; border-radius: 10px;
  padding: 12px; }

/* The workspace bar, its tabs, destinations and sidebar keep the dark palette whatever the
   window's: sidebar background #161A19, primary text #EEF2F0, secondary text #A2ABA7, accent #72EC7A. */
.workspace-bar { background-color: #161A19; background-image: none; box-shadow: none; color: #EEF2F0; min-height: 32px;
  padding: 0; margin: 0;
  border-bottom: 1px solid rgba(255,255,255,0.10); }
.workspace-bar label { color: inherit; }
.workspace-bar windowcontrols button { color: #A2ABA7; background: none; box-shadow: none; }
.workspace-bar windowcontrols button:hover { color: #EEF2F0; background-color: rgba(255,255,255,0.11); }
.workspace-divider { background-color: rgba(255,255,255,0.14); min-width: 1px; min-height: 16px; margin: 0 5px; }
.workspace-icon-button { background: none; box-shadow: none; border: none; border-radius: 6px; padding: 0;
  min-height: 28px; min-width: 0; color: #A2ABA7; outline: none; }
.workspace-icon-button.selected { background-color: rgba(255,255,255,0.11); color: #EEF2F0; }
.workspace-icon-button.tinted { color: #72EC7A; }
.workspace-icon-button:active { background-color: rgba(255,255,255,0.17); }
.workspace-icon-button:disabled { opacity: 0.4; }
.workspace-icon-button.medium { font-weight: 500; }
.workspace-new-tab-row { background-color: rgba(255,255,255,0.045); border-radius: 8px; min-height: 28px; }
.workspace-tab { background-color: rgba(255,255,255,0); color: #A2ABA7; font-size: 12px; }
.workspace-tab.hovered { background-color: rgba(255,255,255,0.05); }
.workspace-tab.selected { background-color: rgba(255,255,255,0.095); color: #EEF2F0; font-weight: 500; }
.workspace-tab.lifted { background-color: transparent; }
.workspace-tab-drag-panel { background-color: #3A3E3D; color: #EEF2F0; border: 1px solid rgba(255,255,255,0.40);
  border-radius: 8px; padding: 0 8px; font-size: 12px; font-weight: 500; }
.workspace-tab-lifted-outline { border: 1px dashed rgba(255,255,255,0.18); border-radius: 6px; margin: 3px 4px; }
.workspace-tab-button { background: none; box-shadow: none; border: none; border-radius: 0; padding: 0 26px 0 8px;
  min-height: 0; color: inherit; outline: none; }
.workspace-tab-close { background: none; box-shadow: none; border: none; padding: 0; min-width: 20px;
  min-height: 24px; color: #A2ABA7; }
/* A shell tab's bell: green while on; under the pointer a faint circle and, while off, the primary text. */
.workspace-tab-bell { background: none; box-shadow: none; border: none; padding: 0; min-width: 22px;
  min-height: 22px; border-radius: 11px; color: #A2ABA7; outline: none; transition: none; }
.workspace-tab-bell:hover { background-color: rgba(255,255,255,0.11); color: #EEF2F0; }
.workspace-tab-bell.on, .workspace-tab-bell.on:hover { color: #72EC7A; }
.workspace-tab-underline { background-color: #72EC7A; min-height: 2px; }
.workspace-tab-separator { background-color: rgba(255,255,255,0.16); min-width: 1px; min-height: 16px; }
.workspace-insertion-marker { background-color: #72EC7A; border-radius: 2px; }
.workspace-accent { color: #72EC7A; }
.workspace-secondary { color: #A2ABA7; }
.workspace-destinations { padding: 8px; }
.workspace-destinations-popover contents { background-color: #1C2120; color: #EEF2F0; }
.workspace-destination { background: none; box-shadow: none; border: none; border-radius: 8px;
  padding: 0 9px; min-height: 36px; color: #EEF2F0; outline: none; }
.workspace-destination:hover, .workspace-destination:focus-visible { background-color: rgba(255,255,255,0.10); }
.workspace-destination:focus-visible { box-shadow: inset 0 0 0 1px rgba(114,236,122,0.32); }
.workspace-destination:active { background-color: rgba(255,255,255,0.18); }
.workspace-destination:disabled { background-color: transparent; box-shadow: none; opacity: 0.45; }
.workspace-destination-name { font-size: 13px; font-weight: 500; color: #EEF2F0; }
.workspace-destination-number { font-family: monospace; font-size: 11px; font-weight: 600; color: #EEF2F0;
  padding: 3px 5px; border-radius: 4px; background-color: rgba(255,255,255,0.10); }
.workspace-destination-divider { background-color: rgba(255,255,255,0.16); min-height: 1px; margin: 0 10px; }
.workspace-bar-title { font-size: 12px; font-weight: 500; color: #EEF2F0; }
/* The find bar is a card of the window's own look, over whatever the terminal shows. */
.terminal-find-bar { background-color: @vexa_surface; color: @vexa_primary_text; border: 1px solid @vexa_hairline;
  border-radius: 8px; padding: 10px; margin: 8px; }
.terminal-find-bar entry { background: none; box-shadow: none; border: none; min-height: 0; padding: 0;
  color: @vexa_primary_text; }
.terminal-find-bar button { background: none; box-shadow: none; border: none; padding: 0 2px; min-height: 0;
  min-width: 0; color: @vexa_primary_text; }
.terminal-find-glass { color: @vexa_accent; }
.terminal-find-bar button:disabled { opacity: 0.4; }
.workspace-sidebar { background-color: #161A19; color: #EEF2F0; }
.workspace-sidebar-header { padding: 6px 7px; }
.workspace-sidebar-line { background-color: rgba(255,255,255,0.16); min-height: 1px; }
/* The navigation buttons: 32 px with the border; the icon takes the state's colour, the label stays primary. */
.workspace-sidebar-navigation { background-color: rgba(255,255,255,0.045); border: 1px solid rgba(255,255,255,0.08);
  border-radius: 8px; min-height: 30px; padding: 0; color: #EEF2F0; font-size: 12px; font-weight: 500; }
.workspace-sidebar-navigation:hover { background-color: rgba(255,255,255,0.10); }
.workspace-sidebar-navigation.selected { background-color: rgba(114,236,122,0.12);
  border-color: rgba(114,236,122,0.32); }
.workspace-sidebar-navigation-icon { color: #A2ABA7; }
.workspace-sidebar-navigation:hover .workspace-sidebar-navigation-icon { color: #EEF2F0; }
.workspace-sidebar-navigation.selected .workspace-sidebar-navigation-icon { color: #72EC7A; }
.workspace-sidebar-rows:drop(active) { box-shadow: none; }
.workspace-sidebar-row { background-color: rgba(255,255,255,0); border: 1px solid transparent; border-radius: 10px;
  margin: 2px 7px; padding: 0 11px; color: #A2ABA7; font-size: 13px; font-weight: 600; }
.workspace-sidebar-separator { background-color: rgba(255,255,255,0.16); min-height: 1px; }
.workspace-sidebar-row.compact { font-size: 12px; }
.workspace-sidebar-row.compact .workspace-sidebar-detail, .workspace-sidebar-row.compact .workspace-sidebar-program {
  font-size: 11px; }
.workspace-sidebar-row:hover, .workspace-sidebar-row.hovered { background-color: rgba(255,255,255,0.06); }
.workspace-sidebar-row.selected { background-color: rgba(114,236,122,0.14); border-color: rgba(114,236,122,0.45);
  color: #EEF2F0; }
.workspace-sidebar-row.lifted { background: none; border: 1px dashed rgba(255,255,255,0.2); }
.workspace-sidebar-row.lifted > * { opacity: 0; }
.workspace-sidebar-row.selected .workspace-sidebar-icon { color: #72EC7A; }
.workspace-sidebar-row.hovered .workspace-sidebar-shortcut { opacity: 0; }
.workspace-sidebar-close { background-color: rgba(255,255,255,0.08); border-radius: 12px; box-shadow: none; border: none;
  padding: 0; min-width: 24px; min-height: 24px; color: #EEF2F0; }
.workspace-sidebar-title { color: #EEF2F0; }
.workspace-sidebar-detail { font-size: 11.5px; font-weight: 400; }
.workspace-sidebar-program { font-family: monospace; font-size: 11.5px; font-weight: 500; }
.workspace-sidebar-shortcut { font-size: 11px; font-weight: 500; color: #A2ABA7; }
.workspace-sidebar-handle { border-right: 1px solid rgba(255,255,255,0.16); min-width: 6px; }
.terminal-find-no-match { color: @vexa_secondary_text; }
/* The recovery view stands where a peer's terminal was: a translucent panel in the window's look. */
.vexa-recovery { background-color: alpha(@vexa_raised_surface, 0.88); color: @vexa_primary_text; border-radius: 10px;
  padding: 16px; }

/* The home sidebar. */
.home-sidebar-row { padding: 3px 8px; min-height: 26px; border-radius: 6px; }
.home-sidebar-row.branch { min-height: 27px; }
.home-sidebar-row.home-selected { background: @vexa_accent_soft_fill; }
.home-sidebar-row.home-selected label.title { font-weight: 600; color: @vexa_accent_text; }
.home-sidebar-row.home-selected image.icon { color: @vexa_accent_text; }
.home-sidebar-header { font-size: 12px; font-weight: 600; padding: 12px 8px 4px 8px; }
.home-sidebar-live { background: @vexa_accent; border-radius: 3px; min-width: 6px; min-height: 6px; }

/* The dashboard's small action buttons. */
button.vexa-toolbar-button,
button.vexa-toolbar-button:hover,
button.vexa-toolbar-button:active,
button.vexa-toolbar-button:checked,
button.vexa-toolbar-button:disabled {
  background-color: @vexa_raised_surface;
  background-image: none;
  color: @vexa_primary_text;
  font-size: 13px;
  font-weight: 500;
  padding: 0 12px;
  min-height: 28px;
  border: 1px solid @vexa_hairline;
  border-radius: 8px;
  box-shadow: none;
  text-shadow: none;
}
button.vexa-toolbar-button label, button.vexa-toolbar-button image { color: @vexa_primary_text; }
button.vexa-toolbar-button.destructive label, button.vexa-toolbar-button.destructive image { color: @vexa_danger; }
button.vexa-toolbar-button:active { opacity: 0.78; }
button.vexa-toolbar-button:disabled { opacity: 0.45; }

/* A device table: a card without padding, its header row on the control fill; the header's padding and the
   card's border put the titles 16 from the card's edge. */
.vexa-device-table { background-color: @vexa_surface; border: 1px solid @vexa_hairline; border-radius: 12px; }
.vexa-device-table-header { background-color: @vexa_raised_surface; border-radius: 12px 12px 0 0; padding: 0 15px; }
.vexa-device-table-header label { font-size: 11px; font-weight: 600; color: @vexa_secondary_text; }
/* A device list's title bar: the title, its count in equal-width digits, and the search field on the control fill. */
.vexa-device-list-title { font-size: 15px; font-weight: 600; color: @vexa_primary_text; }
.vexa-device-list-count { font-size: 12px; font-feature-settings: "tnum"; color: @vexa_secondary_text; }
entry.vexa-device-search { font-size: 13px; min-height: 28px; padding: 0 8px; border-radius: 8px; box-shadow: none;
                           background-color: @vexa_raised_surface; border: 1px solid @vexa_hairline; color: @vexa_primary_text; }
entry.vexa-device-search image, entry.vexa-device-search placeholder { color: @vexa_secondary_text; }

/* Why an action is unavailable: 11.5-point text in the muted colour, the settings link semibold in the accent. */
.vexa-disabled-reason, .vexa-disabled-reason label { font-size: 11.5px; }
.vexa-disabled-reason label.dim-label { color: @vexa_secondary_text; opacity: 1; }

/* A device's state in the dashboard's lists: its label on a capsule of its fill, and its dot. */
.vexa-state-chip { font-size: 12px; font-weight: 500; padding: 4px 9px; border-radius: 999px; }
.vexa-state-accent { color: @vexa_accent_text; }
.vexa-state-warning { color: @vexa_warning; }
.vexa-state-muted { color: @vexa_secondary_text; }
.vexa-state-chip.vexa-state-accent { background-color: @vexa_accent_soft_fill; }
.vexa-state-chip.vexa-state-warning { background-color: alpha(@vexa_warning, 0.12); }
.vexa-state-chip.vexa-state-muted { background-color: @vexa_raised_surface; }
button.vexa-device-row, button.vexa-device-row:active { background: none; border: none; border-radius: 0;
                                                         box-shadow: none; padding: 0; }
button.vexa-device-row:hover { background-color: @vexa_accent_soft_fill; }
/* A card of the connect tab: the whole card is its button, padded by its row. */
button.vexa-connect-card, button.vexa-connect-card:hover, button.vexa-connect-card:active {
  background-color: @vexa_surface; background-image: none; border: 1px solid @vexa_hairline; border-radius: 12px;
  box-shadow: none; padding: 0; }
.vexa-connect-card-title { font-weight: 600; color: @vexa_primary_text; }
.vexa-device-row-name { font-size: 13px; font-weight: 600; color: @vexa_primary_text; }
.vexa-device-row-chevron { color: @vexa_tertiary_text; }

/* The remote file browser: its header and status bar, the layout switch on the control fill (the case in
   use in the accent on the selection fill), the table's cells, the roots on the browser's own background
   and the edge drawn while files are dragged over it (in place of the theme's). */
.vexa-file-header { padding: 0 8px; }
button.vexa-file-icon-button { padding: 0; border: none; min-width: 28px; min-height: 24px; }
button.vexa-file-small-button { padding: 2px 8px; min-height: 22px; }
.vexa-file-layouts { background-color: @vexa_raised_surface; border-radius: 6px; padding: 2px; }
.vexa-file-layouts button, .vexa-file-layouts button:hover {
  min-width: 28px; min-height: 22px; padding: 0; border: none; border-radius: 4px; box-shadow: none;
  background: none; color: @vexa_secondary_text; }
.vexa-file-layouts button:checked { background-color: @vexa_accent_soft_fill; color: @vexa_accent_text; }
.vexa-file-status { padding: 0 12px; color: @vexa_secondary_text; }
.vexa-file-status progressbar > trough { min-width: 0; }
.vexa-file-status progressbar > trough > progress { background-color: @vexa_accent; border-color: @vexa_accent; }
.vexa-file-tabular { font-feature-settings: "tnum"; }
.vexa-file-browser columnview > listview > row > cell { padding-left: 0; padding-right: 0; }
.vexa-file-roots { background: none; }
.vexa-file-browser:drop(active) { box-shadow: none; }
.vexa-file-drop-highlight { border: 2px solid @vexa_accent; border-radius: 8px; }

/* The connected-device badge of the workspace bar and its popover, which is dark in either look. */
menubutton.vexa-connected-badge > button, menubutton.vexa-connected-badge > button:hover,
menubutton.vexa-connected-badge > button:active {
  font-size: 12px; font-weight: 600; padding: 0 9px; min-height: 24px; border-radius: 6px; border: none;
  box-shadow: none; background-image: none; background-color: alpha(@vexa_brand_green, 0.12); }
menubutton.vexa-connected-badge > button:checked { background-color: alpha(@vexa_brand_green, 0.24); }
menubutton.vexa-connected-badge label, menubutton.vexa-connected-badge image { color: @vexa_brand_green; }
popover.vexa-dark-popover > contents { background-color: #1C2120; color: #EEF2F0; font-size: 13px; }
popover.vexa-dark-popover > arrow { background-color: #1C2120; }
popover.vexa-dark-popover label { color: #EEF2F0; }
popover.vexa-dark-popover label.vexa-secondary-text, popover.vexa-dark-popover .vexa-secondary-text label,
popover.vexa-dark-popover .vexa-secondary-text { color: #A2ABA7; }
popover.vexa-dark-popover button.vexa-toolbar-button { background-color: #1C2120; border-color: rgba(255,255,255,0.08); }
popover.vexa-dark-popover button.vexa-toolbar-button label { color: #EEF2F0; }
popover.vexa-dark-popover button.vexa-toolbar-button.destructive label { color: #FF6B5E; }
popover.vexa-dark-popover .vexa-badge-row { background-color: #141817; border: 1px solid rgba(255,255,255,0.08);
                                            border-radius: 8px; padding: 9px; }

/* A connected peer's tool tiles. */
button.vexa-tile, button.vexa-tile:hover, button.vexa-tile:active {
  background-color: @vexa_surface; background-image: none; border: 1px solid @vexa_hairline; border-radius: 12px;
  padding: 0; box-shadow: none; }
.vexa-tile-preview { background-color: @vexa_dark_canvas; border-radius: 12px 12px 0 0; }
.vexa-tile-preview image.vexa-tile-glyph { color: @vexa_brand_green; }
.vexa-tile-preview label { color: #FFFFFF; font-family: monospace; font-size: 11px; font-weight: 500; }
.vexa-tile-preview image { color: @vexa_brand_green; }
.vexa-tile-footer image { color: @vexa_accent_text; }
.vexa-tile-footer label.vexa-tile-title { font-size: 15px; font-weight: 600; color: @vexa_primary_text; }
.vexa-tile-footer label.vexa-tile-subtitle { font-size: 12px; color: @vexa_secondary_text; }
.home-sidebar-count { font-feature-settings: "tnum"; }

/* The theme paints a titlebar with a background image over any colour: the bar's own colour shows only
   without it. Its window controls take the bar's colours. */
window.csd > .titlebar.workspace-bar, .titlebar.workspace-bar { background-image: none; box-shadow: none; }

/* The open-source licences window. */
.vexa-licenses-list { background-color: @vexa_sidebar_background; }
button.vexa-license-row { min-height: 28px; padding: 0 10px; border-radius: 6px; border: none; box-shadow: none;
                          background: none; color: @vexa_primary_text; font-size: 13px; font-weight: normal; }
button.vexa-license-row.selected { color: @vexa_accent_text; background-color: @vexa_accent_soft_fill;
                                   font-weight: 600; }
.vexa-licenses-detail, .vexa-licenses-detail text { background-color: @vexa_window_background;
                                                    color: @vexa_primary_text; font-size: 13px; }

/* The named text styles, one class each: the size in pixels at the default text size, which the desktop's
   text scaling scales like every font; the body is the default font. Last of the shared rules, so that a
   text style wins over an earlier shared rule as specific as it; the weights after them, so that a weight
   class wins over a style's own weight. */
.vexa-large-title { font-size: 26px; font-weight: normal; }
.vexa-title { font-size: 22px; font-weight: normal; }
.vexa-title-2 { font-size: 17px; font-weight: normal; }
.vexa-title-3 { font-size: 15px; font-weight: normal; }
.vexa-headline { font-size: 13px; font-weight: bold; }
.vexa-callout { font-size: 12px; }
.vexa-subheadline { font-size: 11px; }
.vexa-footnote { font-size: 10px; }
.vexa-caption { font-size: 10px; }
.vexa-caption-2 { font-size: 10px; }
.vexa-medium { font-weight: 500; }
.vexa-semibold { font-weight: 600; }
.vexa-bold { font-weight: bold; }
)css";

// Colours that only some views name, beyond the palette.
constexpr const char* extraFallbackColours = "@define-color vexa_teal #30B0C7;\n";

// Kept for the process: the display holds the providers once they are added.
struct Sheet {
    // Null until a display has been found and the sheet installed on it, so it also serves as the
    // mark that installation is done. Once set it is neither replaced nor released here: the
    // record keeps its own reference, because later additions reload the sheet through this same
    // pointer.
    GtkCssProvider* provider = nullptr;
    // Each block of rules accepted so far, as its own copy and in order of arrival. It is kept
    // beside the joined text because a search in that text could mistake a part for a whole: if
    // one view had added ".a { color: red; } .b { color: blue; }", a later block of just ".a {
    // color: red; }" would be found inside it and be taken for a repeat.
    std::vector<std::string> added;
    // What the provider should hold in full: the built-in rules first, then every accepted block.
    // It starts as a copy of the constant, since the constant itself cannot grow. Text is only
    // ever appended, so an addition leaves the order of the earlier rules, and with it their
    // precedence, as it was.
    std::string text = sheet;
};

// Gives every function the same record. It is created on the first call rather than at program
// start, so code that runs while other static objects are still being set up can already use it.
// The language guards only that creation against concurrent callers. Later changes to the fields
// take no lock, so calls belong on the thread that runs GTK.
Sheet& theSheet() {
    static Sheet one;
    return one;
}

// The C calls: a process of plain GTK views has no gtkmm wrappers for its display.
GtkCssProvider* loadedProvider(const std::string& text) {
    // A new provider comes with one reference, which belongs to whoever called for it. It is not
    // attached to any display yet, so nothing on screen changes until the caller adds it.
    GtkCssProvider* provider = gtk_css_provider_new();
    // The length of -1 tells GTK to read up to the terminating null, which c_str() guarantees. A
    // null character inside the text would end the sheet early, and the rules after it would be
    // dropped. The call returns nothing to check: a rule that does not parse is skipped and
    // reported through the provider's own error signal, while the other rules still load.
    gtk_css_provider_load_from_data(provider, text.c_str(), -1);
    // Ownership passes to the caller, and the two uses below treat it differently: the fallback
    // provider is released as soon as the display holds it, the main one is kept for reloading.
    return provider;
}

}  // namespace

// Returns a copy of the rules as they stand now, so a string fetched earlier does not gain what a
// later addStyles brings. It neither needs a display nor installs anything, and before any
// addition it yields just the built-in rules. The fallback colour definitions are not part of it,
// so whoever loads this text elsewhere has to supply the named colours as well.
std::string styleSheet() { return theSheet().text; }

// Puts the shared rules on the default display once. It may be called as often as convenient:
// after a success it returns at the first check, and without a display it changes nothing, so a
// later call can still do the work. The steps run in a fixed order, with the colour names in place
// before the rules that refer to them.
void installStyles() {
    // Taken by reference, since the provider stored further down has to reach the shared record. A
    // copy would leave the record's pointer null, and each later call would install another set of
    // providers.
    auto& one = theSheet();
    // Ends repeated calls cheaply, before the display is even asked for. Going on would add a
    // second pair of providers to the display and overwrite the pointer to the first main one,
    // whose rules would then stay on the display out of reach of any reload.
    if (one.provider) return;
    // The pointer is borrowed from GDK and must not be released here. The styles go to this
    // display alone, the one that is the default at the time of the first successful call. Another
    // display opened later is not given them, because the check above has by then closed the way.
    GdkDisplay* display = gdk_display_get_default();
    // There is no default display before GTK has been initialised, or when the process runs
    // without a screen. Returning with the provider still null is what keeps the next call able to
    // try again, and rules added in the meantime wait in the text.
    if (!display) return;
    // Placed behind both checks, so it runs with a display present and just once in the process:
    // the provider is set later in this same pass, and from then on the function returns early.
    installIcons();
    // The light look's names stand in until the application defines the current look's.
    GtkCssProvider* fallback = loadedProvider(paletteCSS(false) + extraFallbackColours);
    // GTK's fallback priority is 1, so this provider sits at 2, under the theme at 200 and the
    // application level at 600. When several providers define the same colour name, the one with
    // the highest priority decides. A definition of a palette colour at application level
    // therefore replaces the one given here without this provider having to be removed, and a name
    // that nobody else defines keeps resolving to the value from here.
    gtk_style_context_add_provider_for_display(display, GTK_STYLE_PROVIDER(fallback),
                                               GTK_STYLE_PROVIDER_PRIORITY_FALLBACK + 1);
    // The display took its own reference when the provider was added, so the count goes from two
    // back to one and the provider lives on with the display. Nothing here needs the pointer
    // again, as the fallback colours are not reloaded. Releasing it before the add would have
    // destroyed it.
    g_object_unref(fallback);
    // Loads the collected text, not the constant, so blocks handed in while there was no display
    // take effect now. Filling the provider before it is added means the display first sees it
    // complete. The assignment also marks the installation as done for the check at the top.
    one.provider = loadedProvider(one.text);
    // At application priority these rules win over the theme's for any property both set, while a
    // user's own GTK style sheet, which ranks higher still, can override them. The colour names in
    // the rules are looked up across all providers of the display, not in this one alone, which is
    // how rules here can use colours defined in the fallback provider. Unlike that one, this
    // provider is not released after the add, since the record goes on using its reference.
    gtk_style_context_add_provider_for_display(display, GTK_STYLE_PROVIDER(one.provider),
                                               GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

// Adds a view's own rules to the shared sheet, once for each distinct text. A view can call it
// from every instance it creates: the first call appends and reloads, the later ones find the same
// text and return. The comparison is by exact characters, so two blocks that differ in a single
// space count as two and are both added. There is no way to take a block out again, so rules
// should be fixed text; a block built with a changing value would make the sheet grow with every
// new value.
void addStyles(std::string_view rules) {
    // Comes before the check for repeats on purpose of effect, not just of habit: take a block
    // added while there was no display. It is in the text but on no screen. When the same block is
    // handed in again with a display open, this call installs the text, that block included, and
    // the loop below may then return at once. With the check first, that second call would install
    // nothing.
    installStyles();
    // A reference again, because the list and the text below are extended in place. The provider
    // may or may not be set at this point, depending on whether the call above found a display.
    auto& one = theSheet();
    // A plain walk over the earlier blocks, comparing whole texts. The list holds one entry per
    // distinct block, not one per call, so it stays short however many instances of a view are
    // created.
    for (const auto& known : one.added)
        if (known == rules) return;
    // Makes an owned string from the view, so the caller's buffer may go away after the call.
    // Recording the block before the text is extended keeps the two in step: each entry in the
    // list stands for exactly one block at the matching place in the text.
    one.added.emplace_back(rules);
    // Keeps blocks on separate lines even when one arrives without a line break at its end. The
    // built-in rules already end in one, so the first addition simply follows a blank line.
    one.text += "\n";
    // Appended at the end, so a view's rule wins over a shared rule that is equally specific, the
    // named text styles and weights included, and a block added later wins over an earlier one in
    // the same way. Class names should therefore be particular to the view, as the rules apply to
    // the whole display and not just to that view. The text grows even while there is no provider.
    // When there is one, it is given the whole text again, because loading replaces a provider's
    // former contents: passing only the new block would wipe out all the other rules.
    one.text += rules;
    // A view's first instance adds its rules: reloading the whole sheet then is a one-off per view.
    if (one.provider) gtk_css_provider_load_from_data(one.provider, one.text.c_str(), -1);
}

}  // namespace vexa::ui
