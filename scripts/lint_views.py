"""The view rules of lint-code: what a view names must exist where it is looked up.

  unstyled-class     a style class a view adds that no rule of the app's style sheet (style_sheet.cpp and the
                     rules views add with addStyles or their own providers) selects and that is not one of the
                     GTK theme classes below: the widget silently keeps the theme's look. A class the kit
                     (src/ui) adds needs a rule of the kit's own, since its widgets show in every view.
  missing-text-key   a key passed to the catalogue's lookup (localized, localizedFormat, localizedOr, or a
                     KeyedError's key) that resources/strings/en.json lacks: the person sees the key itself.
  drawn-colour       a colour written as numbers or a colour string in a draw function (one that takes or makes a
                     Cairo context or a snapshot): it stays the same in the light and the dark look. Take it from
                     the palette (ui::paletteColour) instead.

A class or key is followed from the call to where it is written: a literal in the call, a local, a parameter
(its callers' arguments), an array, a function's returned literals, or a field's assigned literals. A literal
followed by `+` is a prefix: every prefix must be listed below with the names the code appends to it.
Test code is not scanned: a class or key that only a test adds is exempt.
"""
import bisect
import json
import os
import re

# Classes that GTK's own theme styles and views here use; every other class needs a rule of ours.
GTK_THEME_CLASSES = {
    "caption", "caption-heading", "destructive-action", "dim-label", "error", "flat", "frame", "heading", "linked",
    "monospace", "navigation-sidebar", "osd", "sidebar", "suggested-action", "title", "title-2", "title-3",
    "title-4", "toolbar", "warning",
}

# A class or key made at run time: its prefix, and every name the code appends to it.
CLASS_PREFIXES = {
    # dashboard::DeviceStateText.textColour
    "vexa-state-": ("accent", "warning", "muted"),
}
KEY_PREFIXES = {
    # The agent's common access names (MCPCommonAccess raw names, lowercased).
    "mcp.common.": ("connect", "guestget", "guestinput", "joinpairing", "localcreate", "localinput",
                    "localnotifications", "localread", "notify", "pairingcode", "pairingqr", "peernotifications",
                    "peers", "power"),
    # A device's agent permissions (MCPAccess raw names, lowercased).
    "mcp.access.": ("filelist", "upload", "screenview", "pointer", "keyboard", "terminalview", "terminalinput"),
    # The incoming presentation policies.
    "mcp.viewer.": ("allow", "ask", "deny"),
    # A terminal program's status (TerminalProgramStatus raw values).
    "terminal.status.": ("idle", "working", "waiting", "permission", "question", "auth", "done", "error"),
    # The destinations a terminal notice opens.
    "notification.open.": ("browser", "files", "home", "screen"),
}

# (file, key, or a prefix ending in *): why the catalogue may lack it there.
EXEMPT_KEYS = {
    ("src/pairing/signal_qr.cpp", "Offer"): "a signal's own title, shown as it is: only the other kinds are looked up",
    ("src/pairing/signal_qr.cpp", "Answer"): "a signal's own title, shown as it is: only the other kinds are looked up",
    ("src/terminal/terminal_surface.cpp", "keyboard.*"):
        "labels the terminal page takes for an on-screen key row it does not show: the key stands in for a text",
}


def exempt(rel, key):
    for (where, name), _ in EXEMPT_KEYS.items():
        if where == rel and (key == name or (name.endswith("*") and key.startswith(name[:-1]))):
            return True
    return False


# (file, function): why its drawing keeps colours of its own, the same in either look.
FIXED_COLOURS = {
    ("src/app/views/home_sidebar.cpp", "brandBlock"): "the brand badge is a picture in the brand's colours",
    ("src/app/views/status_item.cpp", "statusIconPixmap"):
        "the status icon is drawn for the panel's look, which the desktop's bar decides, not the window's",
    ("src/screen/views/remote_control_surface.cpp", "snapshot_vfunc"):
        "the other computer's screen: black around its picture and its pointer arrow, as that screen shows them",
}

DRAW_MARK = re.compile(r"\bCairo::Context\b|\bcairo_t\b|\bGtkSnapshot\b|\bGtk::Snapshot\b|\bsnapshot_vfunc\b")
CONTROL = {"if", "for", "while", "switch", "catch", "return", "sizeof", "decltype", "alignof", "static_assert",
           "noexcept", "throw", "defined", "co_await", "co_return", "new", "delete", "case"}
OPEN, CLOSE = "([{", ")]}"


SPECIAL = re.compile(r"//|/\*|R\"|\"|'")


def scan(text):
    """Comments blanked (literals kept), and the string literals as (start, end, value)."""
    out, literals = [], []
    i, n = 0, len(text)
    while i < n:
        m = SPECIAL.search(text, i)
        if not m:
            out.append(text[i:])
            break
        out.append(text[i:m.start()])
        i, token = m.start(), m.group(0)
        if token == "//":
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif token == "/*":
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif token == 'R"' and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")) and \
                re.match(r'R"([^(\s]*)\(', text[i:i + 20]):
            m = re.match(r'R"([^(\s]*)\(', text[i:i + 20])
            close = ")" + m.group(1) + '"'
            end = text.find(close, i)
            j = n if end < 0 else end + len(close)
            literals.append((i, j, text[i + m.end():end if end >= 0 else n]))
            out.append(text[i:j])
            i = j
        elif token == 'R"':
            out.append("R")
            i += 1
        elif token == '"' or not (i > 0 and text[i - 1].isalnum()):
            c = token
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            j = min(j + 1, n)
            if c == '"':
                raw = text[i + 1:j - 1]
                value = re.sub(r"\\(.)", lambda e: {"n": "\n", "t": "\t"}.get(e.group(1), e.group(1)), raw)
                literals.append((i, j, value))
            out.append(text[i:j])
            i = j
        else:
            out.append(token)
            i += 1
    return "".join(out), literals


def balanced_end(code, at):
    depth, i = 0, at
    while i < len(code):
        if code[i] in OPEN:
            depth += 1
        elif code[i] in CLOSE:
            depth -= 1
            if depth == 0:
                return i + 1
        elif code[i] == '"':
            i = skip_literal(code, i) - 1
        i += 1
    return len(code)


def skip_literal(code, i):
    """Index just past the literal that starts at i (code keeps its literals)."""
    if code.startswith('R"', i - 1) and i > 0:
        m = re.match(r'"([^(\s]*)\(', code[i:])
        if m:
            end = code.find(")" + m.group(1) + '"', i)
            return len(code) if end < 0 else end + len(m.group(1)) + 2
    j = i + 1
    while j < len(code) and code[j] != '"' and code[j] != "\n":
        j += 2 if code[j] == "\\" else 1
    return j + 1


def depth_zero(code, start, end):
    """(index, character) of code[start:end] outside brackets and literals, up to and with a bracket that
    closes one opened before `start`."""
    depth, i = 0, start
    while i < end:
        c = code[i]
        if c == '"':
            i = skip_literal(code, i)
            continue
        if c in OPEN:
            depth += 1
        elif c in CLOSE:
            if depth == 0:
                yield i, c
                return
            depth -= 1
        elif depth == 0:
            yield i, c
        i += 1


def split_top(code, start, end, separator=","):
    """Spans of code[start:end] between depth-0 separators."""
    spans, s = [], start
    for i, c in depth_zero(code, start, end):
        if c == separator:
            spans.append((s, i))
            s = i + 1
    spans.append((s, end))
    return spans


class Source:
    def __init__(self, rel, text):
        self.rel = rel
        self.text = text
        self.code, self.literals = scan(text)
        self._starts = [start for start, _, _ in self.literals]
        self._blocks = None

    def line(self, pos):
        return self.code.count("\n", 0, pos) + 1

    def literals_in(self, start, end):
        i = bisect.bisect_left(self._starts, start)
        found = []
        while i < len(self.literals) and self.literals[i][1] <= end:
            found.append(self.literals[i])
            i += 1
        return found

    def blocks(self):
        """Function and lambda bodies: (name, parameter spans, body start, body end)."""
        if self._blocks is not None:
            return self._blocks
        found = []
        code = self.code
        for m in re.finditer(r"(?:\b(~?\w+)|\])\s*\(", code):
            name = m.group(1) or "lambda"
            if name in CONTROL or self._inside_literal(m.start()):
                continue
            params_open = m.end() - 1
            params_close = balanced_end(code, params_open)
            k = params_close
            tail = re.match(r"(?:\s|\bconst\b|\boverride\b|\bfinal\b|\bmutable\b|\bnoexcept\b|&)*", code[k:])
            k += tail.end()
            if code.startswith("->", k):
                arrow = re.match(r"->[^{;=]*", code[k:])
                k += arrow.end()
            if k < len(code) and code[k] == ":" and not code.startswith("::", k) and name != "lambda":
                # A constructor's initialisers: the body is the first brace not written right after a name.
                j = k + 1
                while j < len(code) and code[j] != ";":
                    if code[j] == '"':
                        j = skip_literal(code, j)
                        continue
                    if code[j] in "({":
                        if code[j] == "{" and not re.search(r"[\w>]\s*$", code[k:j]):
                            break
                        j = balanced_end(code, j)
                        continue
                    j += 1
                k = j
            if k >= len(code) or code[k] != "{":
                continue
            params = split_top(code, params_open + 1, params_close - 1)
            found.append((name, params, k, balanced_end(code, k)))
        self._blocks = found
        return found

    def _inside_literal(self, pos):
        i = bisect.bisect_right(self._starts, pos) - 1
        return i >= 0 and pos < self.literals[i][1]

    def enclosing(self, pos):
        inner = [b for b in self.blocks() if b[2] < pos < b[3]]
        return sorted(inner, key=lambda b: b[2], reverse=True)


def value_end(code, start, end):
    """Where the value written from `start` ends: a depth-0 ; or , or the bracket that holds it."""
    for i, c in depth_zero(code, start, end):
        if c in ";," or c in CLOSE:
            return i
    return end


def param_name(code, span):
    text = code[span[0]:span[1]]
    text = text.split("=", 1)[0]
    m = re.search(r"(\w+)\s*(?:\[\s*\w*\s*\])?\s*$", text)
    return m.group(1) if m else None


class Tree:
    """Every scanned source, and where a name's values are written."""

    def __init__(self, sources):
        self.sources = sources
        self.by_rel = {s.rel: s for s in sources}

    def header_users(self, source, function):
        """Sources that may call `function` of `source`: those that include its header, when the header declares it."""
        stem = os.path.splitext(source.rel)[0]
        header = self.by_rel.get(stem + ".h")
        if not header or not re.search(r"\b%s\s*\(" % re.escape(function), header.code):
            return []
        include = re.compile(r'#include\s+"%s"' % re.escape(header.rel[len("src/"):] if header.rel.startswith("src/")
                                                           else header.rel))
        return [s for s in self.sources if s is not source and include.search(s.code)]

    # What an expression can be: ("literal", value) or ("prefix", value), through the places named above.
    def values(self, source, start, end, depth=0, seen=None):
        seen = set() if seen is None else seen
        out = []
        for s, e in self.branches(source, start, end):
            out.extend(self.operand(source, s, e, depth, seen))
        return out

    def branches(self, source, start, end):
        """The value operands of an expression: both arms of a ternary, each element of a braced list."""
        code = source.code
        text = code[start:end]
        stripped = text.strip()
        if not stripped:
            return []
        lead = start + len(text) - len(text.lstrip())
        if stripped.startswith("{") and balanced_end(code, lead) >= lead + len(stripped):
            spans = []
            for s, e in split_top(code, lead + 1, lead + len(stripped) - 1):
                spans.extend(self.branches(source, s, e))
            return spans
        question = None
        for i, c in depth_zero(code, start, end):
            if c == "?" and question is None:
                question = i
            elif c == ":" and question is not None and code[i - 1] != ":" and not code.startswith("::", i):
                return self.branches(source, question + 1, i) + self.branches(source, i + 1, end)
        return [(start, end)]

    def operand(self, source, start, end, depth, seen):
        code = source.code
        text = code[start:end].strip()
        lead = start + len(code[start:end]) - len(code[start:end].lstrip())
        if not text:
            return []
        # Wrappers that keep the value: std::string(x), x.c_str(), std::string_view(x), (x).
        m = re.match(r"(?:std::string(?:_view)?|Glib::ustring)\s*\(", text)
        if m and balanced_end(code, lead + m.end() - 1) == lead + len(text):
            return self.operand(source, lead + m.end(), lead + len(text) - 1, depth, seen)
        if text.startswith("(") and balanced_end(code, lead) == lead + len(text):
            return self.values(source, lead + 1, lead + len(text) - 1, depth, seen)
        text = re.sub(r"\.c_str\(\)\s*$", "", text)
        literals = source.literals_in(lead, lead + len(text))
        if literals:
            first = literals[0]
            if re.fullmatch(r"(?:(?:std::string(?:_view)?|Glib::ustring)\s*\(\s*)?", code[lead:first[0]]):
                after = code[first[1]:lead + len(text)]
                if re.match(r"\s*\)*\s*\+", after):
                    return [("prefix", first[2], source, first[0])]
                if not after.strip():
                    return [("literal", first[2], source, first[0])]
            return []  # a literal inside a larger expression (a suffix, an argument): not a value of its own
        if depth >= 4:
            return []
        call = re.fullmatch(r"(?:[\w:]+::)?(\w+)\s*\((.*)\)", text, re.S)
        if call:
            return self.returns(source, call.group(1), depth + 1, seen)
        member = re.fullmatch(r"[\w:]+(?:\s*(?:\.|->)\s*\w+)+", text)
        if member:
            return self.field(source, re.findall(r"\w+", text)[-1], depth + 1, seen)
        index = re.fullmatch(r"([\w:]+)\s*\[.*\]", text, re.S)
        if index:
            return self.identifier(source, index.group(1).split("::")[-1], lead, depth + 1, seen)
        if re.fullmatch(r"[\w:]+", text):
            return self.identifier(source, text.split("::")[-1], lead, depth + 1, seen)
        return []

    def initialisers(self, source, name, start, end, members=False):
        """Spans of the values `name` is declared or assigned with in code[start:end] (`members`: also as a
        member of another object, `x.name = `)."""
        code = source.code
        spans = []
        before = r"(?<![\w:])" if members else r"(?<![\w.>:])"
        pattern = re.compile(before + r"%s\s*(?:\[\s*\w*\s*\])?\s*(=(?!=)|\{)" % re.escape(name))
        for m in pattern.finditer(code, start, end):
            if source._inside_literal(m.start()):
                continue
            if m.group(1) == "{":
                open_at = m.end() - 1
                spans.append((open_at + 1, balanced_end(code, open_at) - 1))
                continue
            spans.append((m.end(), value_end(code, m.end(), end)))
        return spans

    def identifier(self, source, name, at, depth, seen):
        key = ("id", source.rel, name, at)
        if key in seen:
            return []
        seen.add(key)
        code = source.code
        out = []
        for block in source.enclosing(at):
            fname, params, body_start, body_end = block
            # A range-for variable: the values of its range.
            for m in re.finditer(r"\bfor\s*\(", code[body_start:at]):
                open_at = body_start + m.end() - 1
                close = balanced_end(code, open_at)
                head = code[open_at + 1:close - 1]
                loop = re.match(r"[^;]*?\b%s\s*:(?!:)" % re.escape(name), head)
                if loop:
                    out.extend(self.values(source, open_at + 1 + loop.end(), close - 1, depth, seen))
            grown = re.search(r"(?<![\w.>:])%s\s*\+=" % re.escape(name), code[body_start:body_end])
            for s, e in self.initialisers(source, name, body_start, body_end):
                for kind, value, where, pos in self.values(source, s, e, depth, seen):
                    out.append(("prefix" if grown else kind, value, where, pos))
            for index, span in enumerate(params):
                if param_name(code, span) == name:
                    out.extend(self.arguments(source, fname, index, depth, seen))
                    defaults = code[span[0]:span[1]].split("=", 1)
                    if len(defaults) == 2:
                        s = span[0] + len(defaults[0]) + 1
                        out.extend(self.values(source, s, span[1], depth, seen))
            if out:
                return out
        # At namespace or class scope, in this file or its header.
        for other in self.companions(source):
            for s, e in self.initialisers(other, name, 0, len(other.code)):
                if not other.enclosing(s) or name.endswith("_"):
                    out.extend(self.values(other, s, e, depth, seen))
        return out

    def companions(self, source):
        stem = os.path.splitext(source.rel)[0]
        return [s for s in (self.by_rel.get(stem + ".cpp"), self.by_rel.get(stem + ".h")) if s] or [source]

    def arguments(self, source, function, index, depth, seen):
        key = ("args", source.rel, function, index)
        if key in seen or function == "lambda":
            return []
        seen.add(key)
        out = []
        for other in [source] + self.header_users(source, function):
            code = other.code
            for m in re.finditer(r"(?<![\w:~])%s\s*\(" % re.escape(function), code):
                if other._inside_literal(m.start()):
                    continue
                open_at = m.end() - 1
                close = balanced_end(code, open_at)
                if re.match(r"\s*(?:const\s*)?(?:override\s*)?[{:]", code[close:]) and not \
                        re.match(r"\s*:\s*\w+\s*\?", code[close:]):
                    continue  # the definition itself
                args = split_top(code, open_at + 1, close - 1)
                if index < len(args):
                    out.extend(self.values(other, args[index][0], args[index][1], depth, seen))
        return out

    def returns(self, source, function, depth, seen):
        key = ("returns", function)
        if key in seen:
            return []
        seen.add(key)
        out = []
        for other in self.companions(source):
            for name, _, body_start, body_end in other.blocks():
                if name != function:
                    continue
                for m in re.finditer(r"\breturn\b", other.code[body_start:body_end]):
                    s = body_start + m.end()
                    e = other.code.find(";", s)
                    out.extend(self.values(other, s, e, depth, seen))
        return out

    def field(self, source, name, depth, seen):
        """A field's values where its type is written: this source, its header and the headers it includes,
        with their sources."""
        key = ("field", source.rel, name)
        if key in seen:
            return []
        seen.add(key)
        out = []
        for other in self.related(source):
            for s, e in self.initialisers(other, name, 0, len(other.code), members=True):
                out.extend(self.values(other, s, e, depth, seen))
        return out

    def related(self, source):
        found = []
        for companion in self.companions(source):
            found.append(companion)
            for include in re.findall(r'#include\s+"([^"]+)"', companion.code):
                header = self.by_rel.get("src/" + include)
                if header:
                    found.extend(self.companions(header))
        unique = []
        for s in found:
            if s not in unique:
                unique.append(s)
        return unique


def css_classes(css):
    css = re.sub(r"/\*.*?\*/", " ", css, flags=re.S)
    previous = None
    while previous != css:
        previous = css
        css = re.sub(r"\{[^{}]*\}", ";", css)
    return set(re.findall(r"\.(-?[A-Za-z_][\w-]*)", css))


SELECTOR = re.compile(r"(?:[a-z]*\.[A-Za-z_-][\w-]*)+")


def defined_classes(sources):
    """Classes the app's style rules select: every literal that holds rules or the start of one (with the literals
    written right after it), and every literal that is a selector of its own (".vexa-terminal", handed to a
    function that writes the rule)."""
    classes = set()
    for source in sources:
        literals = source.literals
        i = 0
        while i < len(literals):
            text, j = literals[i][2], i
            while j + 1 < len(literals) and not source.code[literals[j][1]:literals[j + 1][0]].strip():
                j += 1
                text += literals[j][2]
            if "{" in text:
                classes |= css_classes(re.sub(r"^[^{]*\}", "", re.sub(r"\{[^}]*$", "{}", text)))
            elif text.startswith(".") and SELECTOR.fullmatch(text):
                classes |= css_classes(text + "{}")
            i = j + 1
    return classes


CLASS_CALLS = [  # (pattern, index of the class argument)
    (re.compile(r"(?<![\w:])add_css_class\s*\("), 0),
    (re.compile(r"\bgtk_widget_add_css_class\s*\("), 1),
    (re.compile(r"(?<![\w.>])(?:ui::)?setClass\s*\("), 1),
]
LOOKUPS = {"localized", "localizedFormat", "localizedOr"}
KEY_CALLS = [
    (re.compile(r"(?<![\w.>:])(?:vexa::)?(?:localized|localizedFormat|localizedOr)\s*\("), 0),
    (re.compile(r"(?<!public )(?<!private )(?<!protected )(?<![\w.>:])KeyedError\s*[({]"), 0),
    (re.compile(r"(?<!public )(?<!private )(?<!protected )(?<![\w.>:])CaseError\s*<[^<>;]*>\s*[({]"), 1),
]


def call_values(tree, source, calls):
    for pattern, index in calls:
        for m in pattern.finditer(source.code):
            if source._inside_literal(m.start()):
                continue
            open_at = m.end() - 1
            close = balanced_end(source.code, open_at)
            if re.match(r"\s*(?:const\s*)?[{:]", source.code[close:]) and "localized" in m.group(0):
                continue  # the lookup's own definition
            if any(block[0] in LOOKUPS for block in source.enclosing(m.start())):
                continue  # one lookup passing its key to another: its callers' keys are checked at their calls
            args = split_top(source.code, open_at + 1, close - 1)
            if index >= len(args):
                continue
            for kind, value, where, pos in tree.values(source, args[index][0], args[index][1]):
                yield m.start(), kind, value, where, pos


CLASS_NAMED = re.compile(r"(?<![\w:])(\w*(?:Class|class|Classes|classes))\s*(=(?!=)|\{)")


def named_class_values(tree, source):
    """What a variable or field named for a class (metricClass, cssClass) is given: a class a view adds."""
    for m in CLASS_NAMED.finditer(source.code):
        if source._inside_literal(m.start()) or m.group(1) in ("class",):
            continue
        if m.group(2) == "=":
            s, e = m.end(), value_end(source.code, m.end(), len(source.code))
        else:
            s, e = m.end(), balanced_end(source.code, m.end() - 1) - 1
        for kind, value, where, pos in tree.values(source, s, e):
            yield m.start(), kind, value, where, pos


def missing(source, uses, prefixes, known, rule, lacks):
    """Findings of `rule` for the names in `uses` that `known` refuses; a prefix stands for its listed names."""
    for at, kind, value, where, pos in uses:
        if kind == "prefix" and value not in prefixes:
            yield source.line(at), rule, f"prefix \"{value}\" is not listed with its names"
        elif kind == "prefix":
            for name in (value + suffix for suffix in prefixes[value]):
                if not known(name):
                    yield source.line(at), rule, lacks(name)
        elif value and not known(value):
            yield source.line(at), rule, lacks(value) + origin(source, where, pos)


def class_findings(tree, source, defined):
    uses = list(call_values(tree, source, CLASS_CALLS)) + list(named_class_values(tree, source))
    return missing(source, uses, CLASS_PREFIXES, lambda name: name in defined or name in GTK_THEME_CLASSES,
                   "unstyled-class", lambda name: f"no style rule selects \"{name}\"")


def key_findings(tree, source, catalogue):
    return missing(source, call_values(tree, source, KEY_CALLS), KEY_PREFIXES,
                   lambda name: name in catalogue or exempt(source.rel, name), "missing-text-key",
                   lambda name: f"the catalogue lacks \"{name}\"")


def origin(source, where, pos):
    if where is source:
        return ""
    return f" (written at {where.rel}:{where.line(pos)})"


CONSTANT = re.compile(r"^[\s\d.xXa-fA-F+\-*/()uUlL]*\d[\s\d.xXa-fA-F+\-*/()uUlL]*$")
SOURCE_CALL = re.compile(r"\b(cairo_)?set_source_rgba?\s*\(")
COLOUR_MAKE = re.compile(r"\b(?:GdkRGBA|Gdk::RGBA|ui::RGBA|RGBA)\b\s*(?:\w+\s*)?(?:=\s*)?[({]|\bset_rgba\s*\(|"
                         r"\bgdk_rgba_parse\s*\(|\bparse\s*\(\s*\"")


def fixed_colours(source, at):
    return any((source.rel, block[0]) in FIXED_COLOURS for block in source.enclosing(at))


def colour_findings(source):
    for line, rule, message, at in colours(source):
        if not fixed_colours(source, at):
            yield line, rule, message


def colours(source):
    code = source.code
    for m in SOURCE_CALL.finditer(code):
        open_at = m.end() - 1
        args = split_top(code, open_at + 1, balanced_end(code, open_at) - 1)
        channels = args[1:4] if m.group(1) else args[0:3]
        if any(CONSTANT.match(code[s:e]) for s, e in channels):
            yield source.line(m.start()), "drawn-colour", "a colour written as numbers: take it from the palette", \
                m.start()
    for m in COLOUR_MAKE.finditer(code):
        if source._inside_literal(m.start()):
            continue
        open_at = m.end() - 1
        if code[open_at] not in "({":
            continue
        close = balanced_end(code, open_at)
        args = split_top(code, open_at + 1, close - 1)
        numbers = len(args) >= 3 and all(CONSTANT.match(code[s:e]) for s, e in args[:3])
        named = any(source.literals_in(s, e) for s, e in args)
        if not (numbers or named):
            continue
        blocks = source.enclosing(m.start())
        if not blocks:
            continue
        _, params, body_start, body_end = blocks[0]
        head = code[params[0][0]:params[-1][1]] if params else ""
        if DRAW_MARK.search(head) or DRAW_MARK.search(code[body_start:body_end]):
            yield source.line(m.start()), "drawn-colour", "a colour written in a draw function: take it from the palette", \
                m.start()


def load_sources(root, tops, is_test_code):
    sources = []
    for top in tops:
        for folder, _, files in os.walk(os.path.join(root, top)):
            for name in sorted(files):
                if not name.endswith((".cpp", ".h")):
                    continue
                path = os.path.join(folder, name)
                rel = os.path.relpath(path, root)
                if is_test_code(rel):
                    continue
                with open(path, encoding="utf-8", errors="replace") as f:
                    sources.append(Source(rel, f.read()))
    return sources


def view_findings(sources, catalogue):
    """(source, line, rule, message) for every source."""
    tree = Tree(sources)
    defined = defined_classes(sources)
    # The kit's own widgets show in every view, before any view has added its rules: theirs are in the kit.
    kit = defined_classes([s for s in sources if s.rel.startswith("src/ui/")])
    for source in sources:
        found = set()
        views = "/views/" in source.rel or source.rel.startswith("src/ui/")
        own = kit if source.rel.startswith("src/ui/") else defined
        classes = list(class_findings(tree, source, own)) if views else []
        for line, rule, message in classes + \
                list(key_findings(tree, source, catalogue)) + list(colour_findings(source)):
            if (line, rule, message) in found:
                continue
            found.add((line, rule, message))
            yield source, line, rule, message


def catalogue_keys(path):
    with open(path, encoding="utf-8") as f:
        return set(json.load(f))
