#pragma once
// The sections of the settings window. No GTK include: the workspace navigation names them too.

namespace vexa::ui {

enum class SettingsSection { connection, terminal, screen, mcp, general, debugLog };

}  // namespace vexa::ui
