"""The public shape of a Python package, read from its sources with ast (never
imported, so a package of torch or MLX reads on any machine), and how a
stand-in's shape differs from the real package's.

A shape is what a caller sees: for every public name a module binds (its own
definitions, and names it imports from within the sources), a function's
parameters and whether it is a coroutine, a class's methods (inherited ones
too, and private ones, which callers of some packages cannot do without),
public properties and attributes, and a dataclass's generated __init__. A
compiled module is read from its type stubs (.pyi). A stand-in may offer less
than the real package; what it offers must match.
"""

import ast
import os
import zipfile

# Dunder methods a caller uses directly.
CALLED_DUNDERS = ("__init__", "__call__", "__enter__", "__exit__", "__aenter__", "__aexit__", "__iter__")
NOT_LITERAL = object()


class Sources:
    """Module name -> parsed source, from folders (a stand-in and its helper
    modules) or from a wheel."""

    def __init__(self, folders=(), wheel=None):
        self.folders = list(folders)
        self.wheel = zipfile.ZipFile(wheel) if wheel else None
        self.parsed = {}

    def _text(self, module):
        stem = module.replace(".", "/")
        # Type stubs only where there is no source: a compiled module's shape.
        for name in (stem + ".py", stem + "/__init__.py", stem + ".pyi", stem + "/__init__.pyi"):
            if self.wheel is not None:
                if name in self.wheel.namelist():
                    return name, self.wheel.read(name).decode("utf-8")
            for folder in self.folders:
                path = os.path.join(folder, name)
                if os.path.isfile(path):
                    with open(path, encoding="utf-8") as f:
                        return name, f.read()
        return None, None

    def module(self, module):
        """(tree, is_package) of `module`, or None when the sources lack it."""
        if module not in self.parsed:
            name, text = self._text(module)
            self.parsed[module] = None if text is None else (ast.parse(text, name),
                                                             os.path.basename(name).startswith("__init__."))
        return self.parsed[module]

    def modules_of(self, package):
        """Every module of `package` in the first folder that has it."""
        for folder in self.folders:
            root = os.path.join(folder, *package.split("."))
            if os.path.isdir(root):
                found = []
                for where, dirs, files in os.walk(root):
                    dirs[:] = sorted(d for d in dirs if d != "__pycache__")
                    parts = os.path.relpath(where, folder).split(os.sep)
                    for file in sorted(files):
                        if file == "__init__.py":
                            found.append(".".join(parts))
                        elif file.endswith(".py"):
                            found.append(".".join(parts + [file[:-3]]))
                return found
        return []

    def binding(self, module, name, seen=None):
        """What `name` is bound to at the top of `module`: ("def", module,
        node), ("value", module, None), ("outside", source module, None) when
        it comes from a module the sources lack, or None when unbound."""
        parsed = self.module(module)
        if parsed is None:
            return None
        tree, is_package = parsed
        seen = seen or set()
        if (module, name) in seen:
            return None
        seen.add((module, name))
        found = None
        for node in tree.body:
            for kind, bound in bindings(node, module, is_package):
                if bound[0] == name:
                    found = (kind, node, bound)
        if found is None:
            return None
        kind, node, bound = found
        if kind == "def":
            return ("def", module, node)
        if kind == "value":
            return ("value", module, None)
        source, original = bound[1], bound[2]
        if self.module(source) is None:
            return ("outside", source, None)
        return self.binding(source, original, seen)

    def public_names(self, module):
        """The public names `module` binds by definition, assignment or a
        `from ... import` of a name (module imports are its tools)."""
        parsed = self.module(module)
        if parsed is None:
            return []
        tree, is_package = parsed
        names = []
        for node in tree.body:
            for _, bound in bindings(node, module, is_package):
                if not bound[0].startswith("_") and bound[0] not in names:
                    names.append(bound[0])
        return names


def absolute(module, is_package, level, target):
    if level == 0:
        return target
    parts = module.split(".")
    base = parts if is_package else parts[:-1]
    base = base[:len(base) - (level - 1)]
    return ".".join(base + ([target] if target else []))


def bindings(node, module, is_package):
    """[(kind, (name, ...))] a top-level statement binds: ("def", (name,)),
    ("value", (name,)) or ("import", (name, from module, original name))."""
    if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)):
        return [("def", (node.name,))]
    if isinstance(node, ast.ImportFrom):
        source = absolute(module, is_package, node.level, node.module)
        return [("import", (a.asname or a.name, source, a.name)) for a in node.names if a.name != "*"]
    if isinstance(node, ast.Assign):
        return [("value", (t.id,)) for t in node.targets if isinstance(t, ast.Name)]
    if isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
        return [("value", (node.target.id,))]
    if isinstance(node, (ast.If, ast.Try)):
        return [b for n in node.body + node.orelse for b in bindings(n, module, is_package)]
    return []


# --- shapes --------------------------------------------------------------------------------


def decorator_names(node):
    names = []
    for d in node.decorator_list:
        d = d.func if isinstance(d, ast.Call) else d
        names.append(d.attr if isinstance(d, ast.Attribute) else getattr(d, "id", ""))
    return names


def default_of(node):
    try:
        return ast.literal_eval(node)
    except (ValueError, TypeError, SyntaxError):
        return NOT_LITERAL


def parameters(args):
    """[(name, kind, default)]; default is None for none, else ("=", value)."""
    out = []
    positional = args.posonlyargs + args.args
    defaults = [None] * (len(positional) - len(args.defaults)) + list(args.defaults)
    for i, (arg, default) in enumerate(zip(positional, defaults)):
        kind = "positional only" if i < len(args.posonlyargs) else "positional"
        out.append((arg.arg, kind, None if default is None else ("=", default_of(default))))
    if args.vararg:
        out.append((args.vararg.arg, "*args", None))
    for arg, default in zip(args.kwonlyargs, args.kw_defaults):
        out.append((arg.arg, "keyword only", None if default is None else ("=", default_of(default))))
    if args.kwarg:
        out.append((args.kwarg.arg, "**kwargs", None))
    return out


def function_shape(node, in_class=False):
    decorators = decorator_names(node)
    if in_class and ("property" in decorators or "cached_property" in decorators):
        return {"kind": "value"}
    kind = "coroutine" if isinstance(node, ast.AsyncFunctionDef) else "function"
    if in_class and "staticmethod" in decorators:
        kind = "static " + kind
    elif in_class and "classmethod" in decorators:
        kind = "class " + kind
    return {"kind": kind, "parameters": parameters(node.args)}


def is_dataclass(node):
    return "dataclass" in decorator_names(node)


def class_members(sources, module, node, seen=None):
    """({name: shape}, {dataclass field: default node}) of a class: its own
    members over its bases', the first base over the later ones (bases from
    within the sources only), and its fields in the order dataclass gives
    them."""
    seen = seen or set()
    if (module, node.name) in seen:
        return {}, {}
    seen.add((module, node.name))
    members, fields = {}, {}
    for base in reversed(node.bases):
        base = base.value if isinstance(base, ast.Subscript) else base
        if isinstance(base, ast.Name):
            bound = sources.binding(module, base.id)
            if bound and bound[0] == "def" and isinstance(bound[2], ast.ClassDef):
                inherited, inherited_fields = class_members(sources, bound[1], bound[2], seen)
                members.update(inherited)
                fields.update(inherited_fields)
    for item in node.body:
        if isinstance(item, (ast.FunctionDef, ast.AsyncFunctionDef)):
            if "overload" in decorator_names(item):
                continue
            if item.name.startswith("__") and item.name not in CALLED_DUNDERS:
                for attribute in self_attributes(item):
                    members.setdefault(attribute, {"kind": "value"})
                continue
            members[item.name] = function_shape(item, in_class=True)
            for attribute in self_attributes(item):
                members.setdefault(attribute, {"kind": "value"})
        elif isinstance(item, ast.AnnAssign) and isinstance(item.target, ast.Name):
            members[item.target.id] = {"kind": "value"}
            if is_dataclass(node) and "ClassVar" not in ast.unparse(item.annotation):
                fields[item.target.id] = item.value
        elif isinstance(item, ast.Assign):
            for target in item.targets:
                if isinstance(target, ast.Name):
                    members[target.id] = {"kind": "value"}
    if is_dataclass(node):
        if not any(isinstance(i, ast.FunctionDef) and i.name == "__init__" for i in node.body):
            members["__init__"] = {"kind": "function", "parameters": [("self", "positional", None)] + [
                (name, "positional", None if value is None else ("=", field_default(value)))
                for name, value in fields.items()]}
    return members, fields


def field_default(value):
    if isinstance(value, ast.Call) and getattr(value.func, "id", "") == "field":
        for keyword in value.keywords:
            if keyword.arg == "default":
                return default_of(keyword.value)
        return NOT_LITERAL
    return default_of(value)


def self_attributes(function):
    names = []
    for node in ast.walk(function):
        targets = []
        if isinstance(node, ast.Assign):
            targets = node.targets
        elif isinstance(node, (ast.AnnAssign, ast.AugAssign)):
            targets = [node.target]
        for target in targets:
            for t in ([target] + list(getattr(target, "elts", []))):
                if (isinstance(t, ast.Attribute) and isinstance(t.value, ast.Name) and t.value.id == "self"
                        and not t.attr.startswith("_")):
                    names.append(t.attr)
    return names


def shape_of(sources, module, name):
    """The shape of `name` as `module` binds it, or None when unbound."""
    bound = sources.binding(module, name)
    if bound is None:
        return None
    kind, where, node = bound
    if kind == "outside":
        return {"kind": "from " + where}
    if kind == "value":
        return {"kind": "value"}
    if isinstance(node, ast.ClassDef):
        members, _ = class_members(sources, where, node)
        public = {k: v for k, v in members.items()
                  if not k.startswith("_") or k in CALLED_DUNDERS or (not k.startswith("__") and v["kind"] != "value")}
        return {"kind": "class", "members": public}
    return function_shape(node)


# --- comparing -----------------------------------------------------------------------------


def show(params):
    out, star = [], False
    for name, kind, default in params:
        if kind == "keyword only" and not star:
            out.append("*")
        star = star or kind in ("keyword only", "*args")
        text = {"*args": "*", "**kwargs": "**"}.get(kind, "") + name
        if default is not None:
            text += "=" + ("..." if default[1] is NOT_LITERAL else repr(default[1]))
        out.append(text)
    return "(" + ", ".join(out) + ")"


def parameters_match(stand_in, real):
    if len(stand_in) != len(real):
        return False
    for (name, kind, default), (real_name, real_kind, real_default) in zip(stand_in, real):
        if name != real_name or kind != real_kind or (default is None) != (real_default is None):
            return False
        # A default the real package spells as a literal must be the same
        # value; one it computes (DecodingConfig(), mx.bfloat16) only has to
        # be there.
        if real_default is not None and real_default[1] is not NOT_LITERAL and default[1] != real_default[1]:
            return False
    return True


def compare(where, stand_in, real):
    """Differences, as sentences, of the shape `stand_in` from `real`."""
    if real is None:
        return ["{}: the real package has no such name".format(where)]
    if stand_in["kind"] != real["kind"]:
        return ["{}: a {} in the stand-in, a {} in the real package".format(where, stand_in["kind"], real["kind"])]
    if "parameters" in stand_in and not parameters_match(stand_in["parameters"], real["parameters"]):
        return ["{}: parameters {} in the stand-in, {} in the real package".format(
            where, show(stand_in["parameters"]), show(real["parameters"]))]
    if stand_in["kind"] == "class":
        out = []
        for member, shape in sorted(stand_in["members"].items()):
            out += compare("{}.{}".format(where, member), shape, real["members"].get(member))
        return out
    return []


def differences(stand_in, real, package):
    """How the stand-in's public shape under `package` differs from the real one's."""
    out = []
    for module in stand_in.modules_of(package):
        if real.module(module) is None:
            out.append("{}: the real package has no such module".format(module))
            continue
        for name in stand_in.public_names(module):
            shape = shape_of(stand_in, module, name)
            # What it takes from outside the stand-in (typing, numpy) are its tools.
            if not shape["kind"].startswith("from "):
                out += compare("{}.{}".format(module, name), shape, shape_of(real, module, name))
    return out
