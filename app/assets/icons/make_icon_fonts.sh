#!/usr/bin/env bash
# Rebuilds the two icon fonts of the views from Google's Material Icons
# (Apache License 2.0, see LICENSE), cut down to the icons the views use.
# Needs npm and fontTools (Debian: fonttools); the results are committed,
# so the build needs neither. Add an icon: its name to the list, run this,
# and its code point (printed) goes into Icons.qml.
set -euo pipefail
cd "$(dirname "$0")"
filled=(shield rocket_launch power_settings_new person fingerprint mail star calendar_today
        login logout system_update check_circle refresh download visibility visibility_off
        arrow_back)
outlined=(shield)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$work" && npm pack --silent material-icons@1.13.14 >/dev/null && tar xzf material-icons-*.tgz)
cp "$work/package/LICENSE" LICENSE

# The outlined font names its glyphs after the icons; the code points are
# the same in both styles.
names_from=$work/package/iconfont/material-icons-outlined.woff
subset() { # font file, output, names...
    local font=$1 out=$2
    shift 2
    local codes
    codes=$(python3 - "$names_from" "$@" <<'PY'
import sys
from fontTools.ttLib import TTFont
cmap = TTFont(sys.argv[1]).getBestCmap()
by_name = {glyph: code for code, glyph in cmap.items()}
codes = []
for name in sys.argv[2:]:
    print(f"{name}: U+{by_name[name]:04X}", file=sys.stderr)
    codes.append(f"U+{by_name[name]:04X}")
print(",".join(codes))
PY
)
    pyftsubset "$font" --unicodes="$codes" --layout-features='' --no-hinting \
        --output-file="$out"
}
subset "$work/package/iconfont/material-icons.woff" MaterialIcons.ttf "${filled[@]}"
subset "$work/package/iconfont/material-icons-outlined.woff" MaterialIconsOutlined.ttf "${outlined[@]}"
