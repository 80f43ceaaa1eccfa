#!/usr/bin/env python3
"""genroutes.py ROUTES CATALOGUE OUTDIR

Turns the route table (routes.txt) into OUTDIR/api/routes.gen.hpp,
OUTDIR/routes.gen.cpp, one handler group header per package,
OUTDIR/api/handlers/PACKAGE.gen.hpp, and, for the tests,
OUTDIR/api/routes_recorder.gen.hpp.
The parameter records themselves come from the wire model catalogue
(catalogue.txt, through gen.py); every operation's query and header
parameters must match its record there, member by member.
"""

import os
import re
import sys

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gen  # noqa: E402  the catalogue's reader

METHODS = ("GET", "POST", "PUT", "PATCH", "DELETE")
SCALARS = {"string": "std::string", "int": "std::int64_t", "bool": "bool", "date": "Date", "Time": "Time",
           "list": "std::string"}
# The catalogue's type of a route table's type that binds into another.
CATALOGUE_TYPES = {"list": "string"}


class Fail(Exception):
    pass


class Param:
    def __init__(self, name, ty, required=False, header=False):
        self.name, self.ty, self.required, self.header = name, ty, required, header
        self.member = gen.ident(name)

    def cpp(self):
        return SCALARS.get(self.ty, self.ty)


class Op:
    def __init__(self, method, path, name, group, line):
        self.method, self.name, self.group, self.line = method, name, group, line
        self.path_params = []  # Param, in path order
        self.params = []  # query parameters then headers, in binding order
        segs = []
        for seg in path.split("/")[1:]:
            m = re.fullmatch(r"\{(\w+)(?::(\w+))?\}", seg)
            if m:
                self.path_params.append(Param(m.group(1), m.group(2) or "string"))
                segs.append("{" + m.group(1) + "}")
            elif "{" in seg or "}" in seg or not seg:
                raise Fail(f"routes.txt:{line}: bad path segment {seg!r}")
            else:
                segs.append(seg)
        self.path = "/" + "/".join(segs)

    @property
    def record(self):
        return self.name + "Params" if self.params else None

    @property
    def query(self):
        return [p for p in self.params if not p.header]

    @property
    def headers(self):
        return [p for p in self.params if p.header]


def parse(path):
    groups, ops = [], []
    for no, raw in enumerate(open(path, encoding="utf-8"), 1):
        words = raw.split("#", 1)[0].split()
        if not words:
            continue
        if words[0] == "group":
            if len(words) != 3:
                raise Fail(f"{path}:{no}: a group is: group PACKAGE CLASS")
            groups.append((words[1], words[2]))
            continue
        if words[0] not in METHODS or len(words) < 4:
            raise Fail(f"{path}:{no}: an operation is: METHOD PATH OPERATION PACKAGE [PARAMETER...]")
        op = Op(words[0], words[1], words[2], words[3], no)
        for w in words[4:]:
            name, _, ty = w.partition("=")
            if not ty:
                raise Fail(f"{path}:{no}: a parameter is name=TYPE or header=Name, not {w!r}")
            if name == "header":
                op.params.append(Param(ty, "string", header=True))
            else:
                req = ty.endswith("!")
                op.params.append(Param(name, ty.rstrip("!"), required=req))
        if any(p.header for p in op.params[: len(op.query)]):
            raise Fail(f"{path}:{no}: headers come after the query parameters")
        ops.append(op)
    return groups, ops


def check(groups, ops, catalogue):
    enums, paged, countonly, records, _, _, idem, _ = gen.parse(catalogue)
    for o, _ in paged:
        for suffix in ("Order", "Direction", "Count"):
            enums[f"{o}Params{suffix}"] = True
    for o in countonly:
        enums[f"{o}ParamsCount"] = True
    cat = {}
    for r in records:
        if r.kind == "params":
            cat[r.name] = [(m.name, m.ty[-1], "header" in m.mods) for m in r.members]
    for name in idem:
        cat[name] = [("Idempotency-Key", "string", True)]

    packages = [g for g, _ in groups]
    if len(set(packages)) != len(packages):
        raise Fail("routes.txt: a package has two groups")
    seen, patterns = set(), set()
    for op in ops:
        where = f"routes.txt:{op.line}"
        if op.name in seen:
            raise Fail(f"{where}: operation {op.name} is listed twice")
        seen.add(op.name)
        shape = (op.method, re.sub(r"\{\w+\}", "{}", op.path))
        if shape in patterns:
            raise Fail(f"{where}: {op.method} {op.path} matches the same paths as an earlier route")
        patterns.add(shape)
        if op.group not in packages:
            raise Fail(f"{where}: no group for package {op.group}")
        for p in op.path_params + op.params:
            if p.ty not in SCALARS and p.ty not in enums:
                raise Fail(f"{where}: {p.name}: unknown type {p.ty}")
        for p in op.path_params:
            if p.ty not in ("string", "int") and p.ty not in enums:
                raise Fail(f"{where}: path parameter {p.name} must be text, an integer or an enumeration")
        if op.record:
            want = [(p.name, CATALOGUE_TYPES.get(p.ty, p.ty), p.header) for p in op.params]
            have = cat.pop(op.record, None)
            if have is None:
                raise Fail(f"{where}: catalogue.txt has no parameter record {op.record}")
            if have != want:
                raise Fail(f"{where}: {op.record} is {have} in catalogue.txt but {want} here")
    if cat:
        raise Fail(f"catalogue.txt: parameter records of no operation: {', '.join(sorted(cat))}")


def args_decl(op, named=True):
    out = ["http::ResponseWriter& w", "http::Request& r"]
    out += [f"{p.cpp()} {p.member}" if named else p.cpp() for p in op.path_params]
    if op.record:
        out.append(f"{op.record} params" if named else op.record)
    return ", ".join(out)


def args_pass(op, move=True):
    out = ["w", "r"]
    for p in op.path_params:
        out.append(f"std::move({p.member})" if move and p.cpp() != "std::int64_t" else p.member)
    if op.record:
        out.append("std::move(params)" if move else "params")
    return ", ".join(out)


def signature(op):
    out = ["{" + p.name + ("" if p.ty == "string" else ":" + p.ty) + "}" for p in op.path_params]
    for p in op.params:
        out.append(f"header={p.name}" if p.header else f"{p.name}={p.ty}{'!' if p.required else ''}")
    return " ".join(out)


def emit_header(groups, ops):
    h = ["// Generated by internal/api/genroutes.py from internal/api/routes.txt; do not edit.",
         "#pragma once", "",
         "#include <array>", "#include <cstdint>", "#include <functional>", "#include <string>",
         "#include <string_view>", "#include <vector>", "",
         '#include "api/models/all.gen.hpp"', '#include "api/router.hpp"', '#include "http/http.hpp"']
    h += [f'#include "api/handlers/{g}.gen.hpp"' for g, _ in groups]
    h += ["", "namespace velmo::api {", ""]
    h += ["// Every operation of the API. Each writes its whole answer itself.",
          "class ServerInterface {", " public:", "  virtual ~ServerInterface() = default;"]
    for op in ops:
        h.append(f"  virtual void {op.name}({args_decl(op)}) = 0;")
    h += ["};", ""]
    h += ["// The server facade: one handler group per domain package. It hands each",
          "// operation to its package's group and does nothing else. A group the",
          "// composition root leaves alone answers 501; the groups are not owned.",
          "class Server final : public ServerInterface {", " public:", "  Server();", ""]
    for g, cls in groups:
        h.append(f"  {cls}* {g};")
    h.append("")
    for op in ops:
        h.append(f"  void {op.name}({args_decl(op)}) override;")
    h += ["};", ""]
    h += ["// A function that wraps an operation's handler.",
          "using MiddlewareFunc = std::function<http::Handler(http::Handler)>;", "",
          "// What every route shares: the operations, the middlewares around each",
          "// (the last listed runs first) and the answer to a parameter failure.",
          "// Its methods are the binders, one per operation: each binds the path,",
          "// then the query, then the header parameters, hands the first failure",
          "// to ErrorHandlerFunc, and otherwise calls the operation.",
          "struct ServerInterfaceWrapper {",
          "  ServerInterface* Handler = nullptr;",
          "  std::vector<MiddlewareFunc> HandlerMiddlewares;",
          "  ParamErrorHandler ErrorHandlerFunc;", ""]
    for op in ops:
        h.append(f"  void {op.name}(http::ResponseWriter& w, http::Request& r) const;")
    h += ["", " private:",
          "  void Wrapped(http::ResponseWriter& w, http::Request& r, http::Handler inner) const;",
          "};", ""]
    h += ["// Registers every operation on options.BaseRouter (a new router when null)",
          "// below options.BaseURL and returns that router. Without an error handler",
          "// a parameter failure is answered 400 with its text as plain text.",
          "http::Handler HandlerWithOptions(ServerInterface& si, RouterOptions options,",
          "                                 std::vector<MiddlewareFunc> middlewares = {});", ""]
    h += ["// The route table as data.",
          "struct OperationInfo {",
          "  std::string_view method, path, operation, group;",
          "  int path_params, query_params, required_params, headers;",
          "  // The parameters as routes.txt writes them: \"{id} {point_id:int}\",",
          "  // then \"name=TYPE\" (\"!\" when required), then \"header=Name\".",
          "  std::string_view params;",
          "};",
          f"extern const std::array<OperationInfo, {len(ops)}> kOperations;", "",
          "}  // namespace velmo::api", ""]
    return "\n".join(h)


def emit_group(group, cls, ops, owner):
    """The handler group of one package, with the models its operations take."""
    own = [o for o in ops if o.group == group]
    models = {group}
    for op in own:
        for p in op.path_params:
            if p.ty in owner:
                models.add(owner[p.ty])
        if op.record:
            models.add(owner.get(op.record, gen.SHARED))
    h = ["// Generated by internal/api/genroutes.py from internal/api/routes.txt; do not edit.",
         "#pragma once", "", "#include <cstdint>", "#include <string>", ""]
    h += [f'#include "api/models/{m}.gen.hpp"' for m in sorted(models)]
    h += ['#include "http/http.hpp"', "", "namespace velmo::api {", "",
          "// Answers 501 \"not_implemented\": what an operation of an unbuilt domain does.",
          "void NotImplemented(http::ResponseWriter& w, http::Request& r);", "",
          f"// The operations of package {group}; the package implements them. Each one",
          "// that it does not override answers 501 \"not_implemented\".",
          f"class {cls} {{", " public:", f"  virtual ~{cls}() = default;"]
    for op in own:
        h.append(f"  virtual void {op.name}({args_decl(op)});")
    h += ["};", "", "}  // namespace velmo::api", ""]
    return "\n".join(h)


def emit_source(groups, ops):
    c = ["// Generated by internal/api/genroutes.py from internal/api/routes.txt; do not edit.",
         '#include "api/routes.gen.hpp"', "", "#include <memory>", "#include <utility>", "",
         '#include "api/bind.hpp"', '#include "api/errors.hpp"', "",
         "namespace velmo::api {", ""]
    c += ["void NotImplemented(http::ResponseWriter& w, http::Request& r) {",
          '  Fail(w, r, Error{501, "not_implemented", "Not implemented.", {}, {}});', "}", ""]
    for g, cls in groups:
        for op in ops:
            if op.group == g:
                c.append(f"void {cls}::{op.name}({args_decl(op, named=False)}) {{ NotImplemented(w, r); }}")
    c.append("")
    c.append("namespace {")
    for g, cls in groups:
        c.append(f"{cls} unbuilt_{g};")
    c += ["}  // namespace", ""]
    inits = ", ".join(f"{g}(&unbuilt_{g})" for g, _ in groups)
    c += [f"Server::Server() : {inits} {{}}", ""]
    for op in ops:
        c.append(f"void Server::{op.name}({args_decl(op)}) {{ {op.group}->{op.name}({args_pass(op)}); }}")
    c.append("")
    c += ["void ServerInterfaceWrapper::Wrapped(http::ResponseWriter& w, http::Request& r, http::Handler inner) const {",
          "  for (const auto& m : HandlerMiddlewares) inner = m(std::move(inner));",
          "  inner(w, r);", "}", ""]
    for op in ops:
        c.append(f"void ServerInterfaceWrapper::{op.name}(http::ResponseWriter& w, http::Request& r) const {{")
        for p in op.path_params:
            init = " = 0" if p.cpp() == "std::int64_t" else ""
            c.append(f"  {p.cpp()} {p.member}{init};")
            c.append(f'  if (auto s = bind::Path(r, "{p.name}", {p.member}); !s) return ErrorHandlerFunc(w, r, s.error());')
        if op.record:
            c.append(f"  {op.record} params;")
        if op.query:
            c.append("  {")
            c.append("    const http::Values q = r.Query();")
            for p in op.query:
                req = "true" if p.required else "false"
                fn = "bind::List" if p.ty == "list" else "bind::Query"
                c.append(f'    if (auto s = {fn}(q, "{p.name}", {req}, params.{p.member}); !s)')
                c.append("      return ErrorHandlerFunc(w, r, s.error());")
            c.append("  }")
        for p in op.headers:
            c.append(f'  if (auto s = bind::Header(r.header, "{p.name}", params.{p.member}); !s)')
            c.append("    return ErrorHandlerFunc(w, r, s.error());")
        c.append(f"  if (HandlerMiddlewares.empty()) return Handler->{op.name}({args_pass(op)});")
        caps = ", ".join(["this"] + [p.member for p in op.path_params] + (["params"] if op.record else []))
        c.append(f"  Wrapped(w, r, [{caps}](http::ResponseWriter& w, http::Request& r) {{")
        c.append(f"    Handler->{op.name}({args_pass(op, move=False)});")
        c.append("  });")
        c.append("}")
        c.append("")
    c += ["namespace {", "",
          "using Binder = void (ServerInterfaceWrapper::*)(http::ResponseWriter&, http::Request&) const;",
          "struct Route {", "  std::string_view method, path;", "  Binder bind;", "};", "",
          f"const std::array<Route, {len(ops)}> kRoutes{{{{"]
    for op in ops:
        c.append(f'    {{"{op.method}", "{op.path}", &ServerInterfaceWrapper::{op.name}}},')
    c += ["}};", "",
          "void PlainParamError(http::ResponseWriter& w, http::Request&, const velmo::Error& err) {",
          '  w.header().Del("Content-Length");',
          "  http::TextError(w, err.Text(), 400);", "}", "",
          "}  // namespace", ""]
    c += ["http::Handler HandlerWithOptions(ServerInterface& si, RouterOptions options,",
          "                                 std::vector<MiddlewareFunc> middlewares) {",
          "  http::Mux own;",
          "  if (!options.BaseRouter) options.BaseRouter = &own;",
          "  auto wrapper = std::make_shared<const ServerInterfaceWrapper>(ServerInterfaceWrapper{",
          "      &si, std::move(middlewares),",
          "      options.ErrorHandlerFunc ? options.ErrorHandlerFunc : ParamErrorHandler(PlainParamError)});",
          "  for (const Route& route : kRoutes)",
          "    options.Handle(route.method, route.path, [wrapper, bind = route.bind](http::ResponseWriter& w, http::Request& r) {",
          "      ((*wrapper).*bind)(w, r);",
          "    });",
          "  return options.BaseRouter->AsHandler();", "}", ""]
    c.append(f"const std::array<OperationInfo, {len(ops)}> kOperations{{{{")
    for op in ops:
        c.append(f'    {{"{op.method}", "{op.path}", "{op.name}", "{op.group}", {len(op.path_params)}, '
                 f"{len(op.query)}, {sum(p.required for p in op.query)}, {len(op.headers)}, \"{signature(op)}\"}},")
    c += ["}};", "", "}  // namespace velmo::api", ""]
    return "\n".join(c)


def emit_recorder(ops):
    r = ["// Generated by internal/api/genroutes.py from internal/api/routes.txt; do not edit.",
         "// ServerInterfaces for tests and benchmarks: one that records each call",
         '// with its arguments as "name=value" texts (absent record members left',
         "// out), one that keeps nothing; both answer 204.",
         "#pragma once", "", "#include <string>", "#include <vector>", "",
         "#include <fmt/format.h>", "",
         '#include "api/routes.gen.hpp"', "",
         "namespace velmo::api::testing {", "",
         "struct RecordedCall {", "  std::string operation;", "  std::vector<std::string> args;", "};", "",
         "inline std::string Show(const std::string& v) { return v; }",
         "inline std::string Show(std::int64_t v) { return std::to_string(v); }",
         'inline std::string Show(bool v) { return v ? "true" : "false"; }',
         "inline std::string Show(const Date& v) { return v.Format(); }",
         'inline std::string Show(const Time& v) { return fmt::format("{}{:+}", v.Format(), v.OffsetMinutes()); }',
         "template <class E>",
         "  requires std::is_base_of_v<EnumText<E>, E>",
         "std::string Show(const E& v) {", "  return v.str();", "}",
         "template <class T>",
         "void Put(std::vector<std::string>& out, std::string_view name, const std::optional<T>& v) {",
         '  if (v) out.push_back(std::string(name) + "=" + Show(*v));', "}",
         "template <class T>",
         "void Put(std::vector<std::string>& out, std::string_view name, const T& v) {",
         '  out.push_back(std::string(name) + "=" + Show(v));', "}", "",
         "class RecordingServer final : public ServerInterface {", " public:",
         "  std::vector<RecordedCall> calls;", ""]
    for op in ops:
        r.append(f"  void {op.name}({args_decl(op)}) override {{")
        r.append("    std::vector<std::string> a;")
        for p in op.path_params:
            r.append(f'    Put(a, "{p.name}", {p.member});')
        for p in op.params:
            r.append(f'    Put(a, "{p.name}", params.{p.member});')
        r.append(f'    calls.push_back({{"{op.name}", std::move(a)}});')
        r.append("    (void)r;")
        r.append("    w.WriteHeader(204);")
        r.append("  }")
    r += ["};", "",
          "// A ServerInterface that answers 204 to every operation and keeps nothing.",
          "class DiscardingServer final : public ServerInterface {", " public:"]
    for op in ops:
        decl = args_decl(op, named=False).replace("http::Request& r", "http::Request&")
        r.append(f"  void {op.name}({decl}) override {{ w.WriteHeader(204); }}")
    r += ["};", "", "}  // namespace velmo::api::testing", ""]
    return "\n".join(r)


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return
    except FileNotFoundError:
        pass
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def main(argv):
    if len(argv) != 4:
        sys.exit(__doc__)
    routes, catalogue, outdir = argv[1:]
    try:
        groups, ops = parse(routes)
        check(groups, ops, catalogue)
    except (Fail, gen.Fail) as e:
        sys.exit(f"genroutes.py: {e}")
    owner = gen.owners(catalogue, routes)
    for g, cls in groups:
        write(os.path.join(outdir, "api", "handlers", f"{g}.gen.hpp"), emit_group(g, cls, ops, owner))
    write(os.path.join(outdir, "api", "routes.gen.hpp"), emit_header(groups, ops))
    write(os.path.join(outdir, "routes.gen.cpp"), emit_source(groups, ops))
    write(os.path.join(outdir, "api", "routes_recorder.gen.hpp"), emit_recorder(ops))


if __name__ == "__main__":
    main(sys.argv)
