# Sourced first by each app test: settings, data and caches of its own, so that a window size, a page or
# a setting left by an earlier test changes nothing here. The folder is left for the system to clean.
profile=$(mktemp -d)
export XDG_CONFIG_HOME="$profile/config" XDG_DATA_HOME="$profile/data" XDG_CACHE_HOME="$profile/cache" \
  XDG_STATE_HOME="$profile/state"
mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_STATE_HOME"
