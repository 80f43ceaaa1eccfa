#!/usr/bin/env python3
"""Generates the API's wire models from catalogue.txt.

usage: gen.py CATALOGUE ROUTES OUTDIR

Writes, for every package, OUTDIR/api/models/PACKAGE.gen.hpp (its
enumerations, records, tagged unions, answer envelopes and parameter
records, each record described with BOOST_DESCRIBE_STRUCT for the JSON
binder) and OUTDIR/models_PACKAGE.gen.cpp (the unions' operations and the
binder's instantiations for every record), and OUTDIR/api/models/all.gen.hpp,
which includes them all. See catalogue.txt for the notation and for which
package a model belongs to; ROUTES (routes.txt) places each operation's
parameter records and enumerations in the package that serves it.
"""

import os
import re
import sys

KEYWORDS = set("""
alignas alignof and and_eq asm auto bitand bitor bool break case catch char char8_t char16_t char32_t class
compl concept const consteval constexpr constinit const_cast continue co_await co_return co_yield decltype
default delete do double dynamic_cast else enum explicit export extern false float for friend goto if inline
int long mutable namespace new noexcept not not_eq nullptr operator or or_eq private protected public register
reinterpret_cast requires return short signed sizeof static static_assert static_cast struct switch template
this thread_local throw true try typedef typeid typename union unsigned using virtual void volatile wchar_t
while xor xor_eq
""".split())

# The header of the models several packages use, and the one of them all.
SHARED = "shared"
ALL = "all"

SCALARS = {
    "string": "std::string",
    "int": "std::int64_t",
    "bool": "bool",
    "Time": "Time",
    "date": "Date",
    "raw": "RawJSON",
    "any": "AnyJSON",
}


class Fail(Exception):
    pass


def pascal(text):
    parts = [p for p in re.split(r"[^A-Za-z0-9]+", text) if p]
    name = "".join(p[0].upper() + p[1:] for p in parts)
    if not name or name[0].isdigit():
        name = "N" + name
    return name


def ident(name):
    """The C++ member name for a JSON or parameter name."""
    n = re.sub(r"[^A-Za-z0-9_]", "_", name).lower() if not re.fullmatch(r"[a-z0-9_]+", name) else name
    if n in KEYWORDS:
        n += "_"
    return n


class Member:
    def __init__(self, name, ty, mods, line):
        self.name, self.ty, self.mods, self.line = name, ty, mods, line
        self.children = []


class Record:
    def __init__(self, kind, name, line):
        self.kind, self.name, self.line = kind, name, line
        self.members = []


def parse(path):
    """The catalogue's entries, and the package each enumeration, record,
    union and paged operation was declared in (by name)."""
    enums, paged, countonly, records, unions, responses, idem = {}, [], [], [], [], [], []
    declared = {}
    package = SHARED
    stack = []  # (indent, member-list) for nested objects
    current = None
    current_union = None
    with open(path, encoding="utf-8") as f:
        text_lines = f.read().splitlines()
    for no, raw in enumerate(text_lines, 1):
        line = raw.rstrip("\n")
        text = line.split("#", 1)[0].rstrip()
        if not text.strip():
            continue
        indent = len(text) - len(text.lstrip(" "))
        words = text.split()
        if indent == 0:
            current, current_union, stack = None, None, []
            head = words[0]
            if head != "package" and len(words) > 1:
                declared[words[1]] = package
            if head == "package":
                if len(words) != 2 or not re.fullmatch(r"[a-z][a-z0-9_]*", words[1]) or words[1] == ALL:
                    raise Fail(f"{path}:{no}: a package is: package NAME (lower case)")
                package = words[1]
            elif head == "enum":
                enums[words[1]] = words[2:]
            elif head == "paged":
                paged.append((words[1], words[2:]))
            elif head == "countonly":
                countonly.extend(words[1:])
            elif head in ("record", "params"):
                current = Record(head, words[1], no)
                records.append(current)
                stack = [(0, current.members)]
            elif head == "union":
                current_union = {"name": words[1], "disc": words[2], "set": "sets" in words[3:], "variants": []}
                unions.append(current_union)
            elif head == "response":
                responses.append((words[1], words[2], "null" in words[3:]))
            elif head == "idempotent":
                idem.extend(words[1:])
            else:
                raise Fail(f"{path}:{no}: unknown line {head!r}")
            continue
        if current_union is not None:
            current_union["variants"].append((words[0], words[1:]))
            continue
        if current is None:
            raise Fail(f"{path}:{no}: member outside a record")
        while stack and indent <= stack[-1][0] and len(stack) > 1:
            stack.pop()
        m = Member(words[0], [], [], no)
        rest = words[1:]
        while rest and rest[0] in ("list", "map"):
            m.ty.append(rest.pop(0))
        if not rest:
            raise Fail(f"{path}:{no}: member without a type")
        m.ty.append(rest.pop(0))
        m.mods = rest
        for mod in m.mods:
            if mod not in ("null", "optional", "header"):
                raise Fail(f"{path}:{no}: unknown modifier {mod!r}")
        stack[-1][1].append(m)
        if m.ty[-1] == "object":
            stack.append((indent, m.children))
    return enums, paged, countonly, records, unions, responses, idem, declared


def cpp_type(m, nested_name):
    base = m.ty[-1]
    if base == "object":
        t = nested_name
    else:
        t = SCALARS.get(base, base)
    for wrap in reversed(m.ty[:-1]):
        t = f"std::vector<{t}>" if wrap == "list" else f"std::map<std::string, {t}>"
    return t


def member_type(m, nested_name, params=False):
    t = cpp_type(m, nested_name)
    if params or "null" in m.mods:
        return f"std::optional<{t}>"
    if "optional" in m.mods:
        return f"Omittable<{t}>"
    return t


def deps_of(members):
    out = set()
    for m in members:
        if m.ty[-1] == "object":
            out |= deps_of(m.children)
        else:
            out.add(m.ty[-1])
    return out


def emit_struct(out, name, qual, members, describes, indent, params=False):
    pad = "  " * indent
    out.append(f"{pad}struct {name} {{")
    for m in members:
        if m.ty[-1] == "object":
            emit_struct(out, pascal(m.name), f"{qual}::{pascal(m.name)}", m.children, describes, indent + 1)
    names = []
    for m in members:
        cname = ident(m.name)
        t = member_type(m, pascal(m.name), params)
        init = ""
        plain = t in ("bool", "std::int64_t")
        if plain:
            init = "{}"
        out.append(f"{pad}  {t} {cname}{init};")
        names.append(cname)
    if params:
        specs = ", ".join(
            f'ParamSpec{{"{m.name}", {"true" if "header" in m.mods else "false"}}}' for m in members)
        out.append(f"{pad}  static constexpr std::array<ParamSpec, {len(members)}> kParams{{{{{specs}}}}};")
    out.append(f"{pad}}};")
    describes.append(f"BOOST_DESCRIBE_STRUCT({qual}, (), ({', '.join(names)}))")


def operations(routes):
    """The route table's groups (packages) and each operation's package."""
    groups, ops = [], {}
    with open(routes, encoding="utf-8") as f:
        text_lines = f.read().splitlines()
    for raw in text_lines:
        words = raw.split("#", 1)[0].split()
        if len(words) >= 2 and words[0] == "group":
            groups.append(words[1])
        elif len(words) >= 4 and words[0] in ("GET", "POST", "PUT", "PATCH", "DELETE"):
            ops[words[2]] = words[3]
    return groups, ops


def complete(catalogue):
    """The catalogue with what it implies added: the paged lists'
    enumerations, the idempotency-key parameter records and the envelopes."""
    enums, paged, countonly, records, unions, responses, idem, declared = parse(catalogue)
    for op, orders in paged:
        enums[f"{op}ParamsOrder"] = orders
        enums[f"{op}ParamsDirection"] = ["asc", "desc"]
        enums[f"{op}ParamsCount"] = ["false", "true"]
    for op in countonly:
        enums[f"{op}ParamsCount"] = ["false", "true"]
    for name in idem:
        r = Record("params", name, 0)
        r.members.append(Member("Idempotency-Key", ["string"], ["header"], 0))
        records.append(r)
    for name, payload, nullable in responses:
        r = Record("record", name, 0)
        r.members.append(Member("data", [payload], ["null"] if nullable else [], 0))
        records.append(r)
    return enums, records, unions, responses, declared


def owners(catalogue, routes):
    """The package whose header holds each model. A model is its declared
    package's, an operation's parameter record and enumerations are the
    package's that serves the operation, an envelope goes with its payload,
    and a model that another package's model refers to, or that a shared
    model refers to, is shared."""
    enums, records, unions, responses, declared = complete(catalogue)
    _, ops = operations(routes)
    owner = {}

    def operation_package(name):
        m = re.fullmatch(r"([A-Za-z0-9]+?)Params(?:[A-Z][A-Za-z0-9]*)?", name)
        return ops.get(m.group(1)) if m else None

    envelopes = {name: payload for name, payload, _ in responses}
    for name in list(enums) + [r.name for r in records] + [u["name"] for u in unions]:
        owner[name] = operation_package(name) or declared.get(name, SHARED)
    refs = {r.name: deps_of(r.members) & set(owner) for r in records if r.name not in envelopes}
    for u in unions:
        refs[u["name"]] = {v for v, _ in u["variants"]}
    changed = True
    while changed:
        changed = False
        for a, bs in refs.items():
            for b in bs:
                if owner[b] not in (SHARED, owner[a]):
                    owner[b] = SHARED
                    changed = True
    for name, payload in envelopes.items():
        owner[name] = owner.get(payload, SHARED)
    return owner


def packages(catalogue, routes):
    """Every package with a models header: the catalogue's, the route
    table's groups and the shared one."""
    groups, _ = operations(routes)
    declared = parse(catalogue)[-1]
    return sorted(set(declared.values()) | set(groups) | {SHARED})


def generate(catalogue, routes, outdir):
    enums, records, unions, responses, _ = complete(catalogue)
    owner = owners(catalogue, routes)

    known = set(SCALARS) | {"object"} | set(enums) | {r.name for r in records} | {u["name"] for u in unions}
    for r in records:
        for t in deps_of(r.members):
            if t not in known:
                raise Fail(f"{catalogue}:{r.line}: {r.name} uses unknown type {t!r}")
        seen = set()
        for m in r.members:
            if m.name in seen:
                raise Fail(f"{catalogue}:{r.line}: {r.name} repeats member {m.name!r}")
            seen.add(m.name)
        if r.kind == "record":
            names = [m.name for m in r.members]
            if names != sorted(names):
                raise Fail(f"{catalogue}:{r.line}: members of {r.name} are not in alphabetical order")

    by_name = {r.name: r for r in records}
    variant_names = {v for u in unions for v, _ in u["variants"]}
    for v in variant_names:
        if v not in by_name:
            raise Fail(f"{catalogue}: union variant {v} is not a record")

    # Records in dependency order (a record's members are complete types).
    ordered, state = [], {}

    def visit(name, chain):
        if state.get(name) == "done":
            return
        if state.get(name) == "busy":
            raise Fail(f"{catalogue}: records refer to each other: {' -> '.join(chain + [name])}")
        state[name] = "busy"
        r = by_name.get(name)
        u = next((u for u in unions if u["name"] == name), None)
        if r is not None:
            for t in sorted(deps_of(r.members)):
                if t in by_name or any(x["name"] == t for x in unions):
                    visit(t, chain + [name])
        if u is not None:
            for v, _ in u["variants"]:
                visit(v, chain + [name])
        state[name] = "done"
        ordered.append(name)

    for r in records:
        visit(r.name, [])
    for u in unions:
        visit(u["name"], [])

    union_by = {u["name"]: u for u in unions}
    all_packages = packages(catalogue, routes)
    stamp = "// Generated by internal/api/gen.py from internal/api/catalogue.txt; do not edit."
    os.makedirs(os.path.join(outdir, "api", "models"), exist_ok=True)
    for pkg in all_packages:
        h = [stamp]
        if pkg == SHARED:
            h.append("// The wire models several packages use.")
        else:
            h.append(f"// The wire models of package {pkg}.")
        h.append("#pragma once\n")
        h.append("#include <array>\n#include <cstdint>\n#include <map>\n#include <optional>\n#include <string>")
        h.append("#include <string_view>\n#include <variant>\n#include <vector>\n")
        h.append("#include <boost/describe/class.hpp>\n")
        h.append('#include "api/json.hpp"\n#include "api/models.hpp"\n#include "api/time.hpp"\n#include "base/error.hpp"')
        if pkg != SHARED:
            h.append(f'#include "api/models/{SHARED}.gen.hpp"')
        h.append("\nnamespace velmo::api {\n")
        own_enums = [(n, v) for n, v in enums.items() if owner[n] == pkg]
        if own_enums:
            h.append("// Enumerations.\n")
        for name, values in own_enums:
            h.append(f"struct {name} : EnumText<{name}> {{")
            h.append("  using EnumText::EnumText;")
            consts = {}
            for v in values:
                c = pascal(v)
                if c in consts or c in ("Valid", "EnumText"):
                    raise Fail(f"{catalogue}: enumeration {name}: constant {c} for {v!r} clashes")
                consts[c] = v
                h.append(f'  static constexpr std::string_view {c} = "{v}";')
            h.append(f"  static constexpr std::array<std::string_view, {len(values)}> kValues{{"
                     + ", ".join(f'"{v}"' for v in values) + "};")
            h.append("};")
        if own_enums:
            h.append("")
        own = [n for n in ordered if owner[n] == pkg]
        described = [n for n in own if n not in union_by]
        if own:
            h.append("// Records, tagged unions, envelopes and parameter records.\n")
        for name in own:
            if name in union_by:
                u = union_by[name]
                variants = [v for v, _ in u["variants"]]
                h.append(f"// One of {', '.join(variants)}, told apart by \"{u['disc']}\"; kept as its JSON.")
                h.append(f"class {name} {{")
                h.append(" public:")
                for v in variants:
                    h.append(f"  Result<{v}> As{v}() const;")
                    h.append(f"  Status From{v}({v} v);")
                    h.append(f"  Status Merge{v}({v} v);")
                h.append("  // The discriminator member as text.")
                h.append("  Result<std::string> Discriminator() const;")
                h.append(f"  using Variant = std::variant<{', '.join(variants)}>;")
                h.append("  Result<Variant> ValueByDiscriminator() const;")
                h.append("  const RawJSON& raw() const { return union_; }")
                h.append("  void WriteJSON(json::Writer& w) const { w.Raw(union_.text); }")
                h.append("  json::ReadResult ReadJSON(json::Reader& r) { return json::Read(r, union_); }")
                h.append(" private:")
                h.append("  RawJSON union_;")
                h.append("};\n")
                continue
            r = by_name[name]
            describes = []
            emit_struct(h, name, name, r.members, describes, 0, params=(r.kind == "params"))
            h.extend(describes)
            h.append("")
        h.append("}  // namespace velmo::api")
        bound = [n for n in described if by_name[n].kind != "params"]
        if bound:
            h.append(f"\n// The binder is instantiated once, in models_{pkg}.gen.cpp.")
            h.append("namespace velmo::api::json {")
            for name in bound:
                h.append(f"extern template void Write<{name}>(Writer&, const {name}&);")
                h.append(f"extern template ReadResult Read<{name}>(Reader&, {name}&);")
            h.append("}  // namespace velmo::api::json")
        write_if_changed(os.path.join(outdir, "api", "models", f"{pkg}.gen.hpp"), "\n".join(h) + "\n")

        c = [stamp, f'#include "api/models/{pkg}.gen.hpp"\n']
        if bound:
            c.append("namespace velmo::api::json {")
            for name in bound:
                c.append(f"template void Write<{name}>(Writer&, const {name}&);")
                c.append(f"template ReadResult Read<{name}>(Reader&, {name}&);")
            c.append("}  // namespace velmo::api::json\n")
        own_unions = [u for u in unions if owner[u["name"]] == pkg]
        if own_unions:
            c.append("namespace velmo::api {\n")
        for u in own_unions:
            name, disc = u["name"], u["disc"]
            c.append(f"Result<std::string> {name}::Discriminator() const {{")
            c.append(f'  return json::ReadMemberText(union_.text, "{disc}");')
            c.append("}\n")
            for v, values in u["variants"]:
                c.append(f"Result<{v}> {name}::As{v}() const {{")
                c.append(f"  {v} v;")
                c.append("  TRY(json::Unmarshal(union_.text, v));")
                c.append("  return v;")
                c.append("}\n")
                set_disc = u["set"]
                c.append(f"Status {name}::From{v}({v} v) {{")
                c.append("  auto text = TRY(json::Marshal(v));")
                if set_disc:
                    c.append(f'  union_ = TRY(json::MergeObjects(text, R"({{"{disc}":"{values[0]}"}})"));')
                else:
                    c.append("  union_ = RawJSON(std::move(text));")
                c.append("  return {};")
                c.append("}\n")
                c.append(f"Status {name}::Merge{v}({v} v) {{")
                c.append("  auto text = TRY(json::Marshal(v));")
                c.append("  auto merged = TRY(json::MergeObjects(union_.text, text));")
                if set_disc:
                    c.append(f'  merged = TRY(json::MergeObjects(merged.text, R"({{"{disc}":"{values[0]}"}})"));')
                c.append("  union_ = std::move(merged);")
                c.append("  return {};")
                c.append("}\n")
            c.append(f"Result<{name}::Variant> {name}::ValueByDiscriminator() const {{")
            c.append("  auto d = TRY(Discriminator());")
            for v, values in u["variants"]:
                cond = " || ".join(f'd == "{x}"' for x in values)
                c.append(f"  if ({cond}) return Variant(TRY(As{v}()));")
            c.append('  return velmo::Fail("unknown discriminator value: " + d);')
            c.append("}\n")
        if own_unions:
            c.append("}  // namespace velmo::api")
        write_if_changed(os.path.join(outdir, f"models_{pkg}.gen.cpp"), "\n".join(c) + "\n")

    a = [stamp, "// Every wire model, for the route table and the tools that need them all.", "#pragma once", ""]
    a += [f'#include "api/models/{pkg}.gen.hpp"' for pkg in all_packages]
    write_if_changed(os.path.join(outdir, "api", "models", f"{ALL}.gen.hpp"), "\n".join(a) + "\n")
    n_params = sum(1 for r in records if r.kind == "params")
    return len(records) - n_params - len(responses), len(enums), n_params, len(unions), len(responses)


def write_if_changed(path, text):
    try:
        if open(path, encoding="utf-8").read() == text:
            return
    except FileNotFoundError:
        pass
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "--packages":
        # The packages, one a line, for the build files to name the outputs.
        print("\n".join(packages(sys.argv[2], sys.argv[3])))
        sys.exit(0)
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    try:
        counts = generate(sys.argv[1], sys.argv[2], sys.argv[3])
    except Fail as e:
        sys.exit(f"gen.py: {e}")
    if os.environ.get("VELMO_GEN_VERBOSE"):
        print("records %d, enumerations %d, parameter records %d, unions %d, envelopes %d" % counts)
