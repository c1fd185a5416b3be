#!/usr/bin/python3
"""Checks the operator message format files of the mission server.

Run as a program:  check_format_tables.py [CONF_DIR]   (default: mission_server/conf/default)
or under pytest, which collects the test_ functions below (CONF_DIR from the environment
variable FORMAT_CONF_DIR, else the default).

Each format_<model>.toml must load with the kinds the configuration set expects, name every
message kind the server's tree nodes know, give the reading nodes the parameter names they
read, reach every reply list from a kind or a sub-item, and agree with the other five files
except where a model lacks a peer or a device. When type.toml lies beside the files, the
reply and parameter keys that hold floats or texts must be declared so there.
"""

import os
import re
import sys
import tomllib

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_DIR = os.path.join(HERE, "..", "mission_server", "conf", "default")

MODELS = {"m41": 0, "m27": 1, "m33": 2, "m27q": 3, "m27qv": 4, "m41v": 5}

# The remote motion-control kinds whose ErrorCode the control status setter writes.
MOTION_KINDS = ["Forward", "Backward", "TurnLeft", "TurnRight", "TransverseLeft",
                "TransverseRight", "MotionControlOver", "SoftEmergencyStop", "Stop", "Finish",
                "StandUp", "StartStepping", "SwitchBodyHeight", "GaitSwitch", "GoCharge",
                "ExitCharge", "SoftEmergencyStopRecover"]
# Every kind a selector or a reading node knows by name.
NODE_KINDS = MOTION_KINDS + ["ProtocolError", "TaskInfo", "MultipleTask", "StopNav",
                             "CoordinatePixel", "MapUpdate", "PoseControl", "CheckTask",
                             "InitLocation", "JointTemperature", "PoseFeedback",
                             "AbnormalStateInfo"]
# Kinds that only some models have, and which models.
LED_MODELS = {"m41"}                  # the LED controller is driven on ROBOT_TYPE 0 only
UNPOLLED_MODELS = {"m27qv", "m41v"}   # ROBOT_TYPE 4 and 5 poll neither docking nor app link
MODEL_KINDS = {"LedControl": lambda m: m in LED_MODELS,
               "CallState": lambda m: m not in UNPOLLED_MODELS,
               "PerceptionState": lambda m: m not in UNPOLLED_MODELS}

# Parameter names the reading nodes take from a request, by kind. A list means the names in
# that order at the front; a set means these names in any order.
GOAL_KEYS = {"Value", "PosX", "PosY", "PosZ", "AngleYaw", "PointInfo", "MapID", "NavMode",
             "Manner", "Speed", "ObsMode", "Obscacles", "Gait", "Posture", "Terrain"}
RECV_RULES = {
    "TaskInfo": (["Value"], GOAL_KEYS),
    "MultipleTask": (["Value"], GOAL_KEYS),
    "LedControl": (["Red", "Green", "Blue", "PER", "LUM"], set()),
    "PoseControl": ([], {"PoseRoll", "PosePitch", "PoseYaw", "Rate"}),
    "InitLocation": ([], {"PosX", "PosY", "PosZ", "Yaw"}),
    "MapUpdate": ([], {"Value"}),
    "CoordinatePixel": ([], {"CoordinatePixel"}),
}
# Kinds whose first parameter is read by position (speed, gait, body height).
FIRST_VALUE_KINDS = ["Forward", "Backward", "TurnLeft", "TurnRight", "TransverseLeft",
                     "TransverseRight", "GaitSwitch", "SwitchBodyHeight"]

# Keys whose value is a float or a text, as (group, key) with "*" for every key of the list.
FLOAT_KEYS = [("JointTemperature", "*"), ("PoseFeedback", "*"),
              ("Tasking", "PosX"), ("Tasking", "PosY"), ("Tasking", "PosZ"),
              ("Tasking", "AngleYaw"), ("InitLocation", "PosX"), ("InitLocation", "PosY"),
              ("InitLocation", "PosZ"), ("InitLocation", "Yaw"), ("PoseControl", "PoseRoll"),
              ("PoseControl", "PosePitch"), ("PoseControl", "PoseYaw")]
TEXT_KEYS = [("MapInfo", "MapPath"), ("MapInfo", "MapName"), ("RTKDataRaw", "SerialNO"),
             ("RTKDataRaw", "StationID"), ("BasicStateInfo", "Speed"),
             ("BasicStateInfo", "CurOdom"), ("BasicStateInfo", "SumOdom")]

KEY_PATTERN = re.compile(r"^[0-9]+-[0-9]+$")


def conf_dir():
    return os.environ.get("FORMAT_CONF_DIR", DEFAULT_DIR)


def load(directory, model):
    with open(os.path.join(directory, "format_%s.toml" % model), "rb") as f:
        return tomllib.load(f)


def is_text_list(value):
    return isinstance(value, list) and all(isinstance(v, str) for v in value)


def kinds_of(doc):
    return set(doc["MAPPING"].values())


def check_shape(doc):
    """The kinds the configuration set reads: BASIC an array of texts, MAPPING a table of
    texts under "Type-Command" keys, the three item tables tables of arrays of texts."""
    errors = []
    if not is_text_list(doc.get("BASIC")):
        errors.append("BASIC is missing or not an array of texts")
    else:
        basic = doc["BASIC"]
        for name in ("Type", "Command", "Time", "Items"):
            if name not in basic:
                errors.append("BASIC lacks %s" % name)
        if all(n in basic for n in ("Type", "Command", "Items")) and \
                basic.index("Items") < max(basic.index("Type"), basic.index("Command")):
            errors.append("BASIC must list Type and Command before Items")
    mapping = doc.get("MAPPING")
    if not isinstance(mapping, dict):
        errors.append("MAPPING is missing or not a table")
    else:
        for key, value in mapping.items():
            if not KEY_PATTERN.match(key):
                errors.append("MAPPING key %r is not Type-Command" % key)
            if not isinstance(value, str) or not value:
                errors.append("MAPPING.%s is not a non-empty text" % key)
    for table, required in (("RECV_ITEMS", True), ("SEND_ITEMS", True), ("SUBITEMS", False)):
        value = doc.get(table)
        if value is None and not required:
            continue
        if not isinstance(value, dict):
            errors.append("%s is missing or not a table" % table)
            continue
        for kind, names in value.items():
            if not is_text_list(names):
                errors.append("%s.%s is not an array of texts" % (table, kind))
            elif len(set(names)) != len(names):
                errors.append("%s.%s names a key twice" % (table, kind))
    return errors


def check_reach(doc):
    """Every item list belongs to a kind, or for SEND_ITEMS to a sub-item; every sub-item
    has its field list."""
    errors = []
    kinds = kinds_of(doc)
    subitems = doc.get("SUBITEMS", {})
    sub_names = {s for names in subitems.values() for s in names}
    for kind in doc["RECV_ITEMS"]:
        if kind not in kinds:
            errors.append("RECV_ITEMS.%s is no kind of MAPPING" % kind)
    for kind in subitems:
        if kind not in kinds:
            errors.append("SUBITEMS.%s is no kind of MAPPING" % kind)
    for name in doc["SEND_ITEMS"]:
        if name not in kinds and name not in sub_names:
            errors.append("SEND_ITEMS.%s is neither a kind nor a sub-item" % name)
    for name in sub_names:
        if name not in doc["SEND_ITEMS"]:
            errors.append("sub-item %s has no SEND_ITEMS list" % name)
    for kind in kinds:
        if kind not in doc["SEND_ITEMS"] and kind not in subitems:
            errors.append("kind %s has no reply fields (SEND_ITEMS or SUBITEMS)" % kind)
    return errors


def check_kinds(doc, model):
    """The kinds and numbers the server's nodes rely on."""
    errors = []
    mapping = doc["MAPPING"]
    kinds = kinds_of(doc)
    if mapping.get("0-0") != "ProtocolError":
        errors.append('"0-0" must give ProtocolError')
    if mapping.get("1012-2") != "TaskInfo":
        errors.append('"1012-2" (a route goal) must give TaskInfo')
    for kind in NODE_KINDS:
        if kind not in kinds:
            errors.append("MAPPING lacks the kind %s" % kind)
    for kind, wanted in MODEL_KINDS.items():
        if (kind in kinds) != wanted(model):
            errors.append("kind %s is %s on %s" % (kind, "missing" if wanted(model) else "present", model))
    type2 = {v for k, v in mapping.items() if k.split("-")[0] == "2"}
    for kind in MOTION_KINDS:
        if kind not in type2:
            errors.append("the motion kind %s must have Type 2" % kind)
    # Type 2 starts remote control and Type 1003 claims control: only commands belong there.
    for kind in type2 - set(MOTION_KINDS) - {"PoseControl"}:
        errors.append("kind %s has Type 2 but is no motion command" % kind)
    type1003 = {v for k, v in mapping.items() if k.split("-")[0] == "1003"}
    if "TaskInfo" not in type1003:
        errors.append("TaskInfo must have Type 1003")
    for kind in type1003 - {"TaskInfo", "MultipleTask"}:
        errors.append("kind %s has Type 1003, which claims control" % kind)
    for kind, pairs in _pairs_by_kind(mapping).items():
        if len(pairs) > 1 and kind != "TaskInfo":
            errors.append("kind %s has several Type-Command pairs: %s" % (kind, ", ".join(pairs)))
    return errors


def _pairs_by_kind(mapping):
    out = {}
    for key, kind in mapping.items():
        out.setdefault(kind, []).append(key)
    return out


def check_parameters(doc):
    """The parameter names that the reading nodes take from a request."""
    errors = []
    recv = doc["RECV_ITEMS"]
    kinds = kinds_of(doc)
    for kind, (front, anywhere) in RECV_RULES.items():
        if kind not in kinds:
            continue
        names = recv.get(kind, [])
        if names[:len(front)] != front:
            errors.append("RECV_ITEMS.%s must begin with %s" % (kind, front))
        missing = anywhere - set(names)
        if missing:
            errors.append("RECV_ITEMS.%s lacks %s" % (kind, sorted(missing)))
    if recv.get("MultipleTask") != recv.get("TaskInfo"):
        errors.append("RECV_ITEMS.MultipleTask must equal RECV_ITEMS.TaskInfo (route goals run as TaskInfo)")
    for kind in FIRST_VALUE_KINDS:
        if not recv.get(kind):
            errors.append("RECV_ITEMS.%s needs its first parameter" % kind)
    if "ErrorStatus" in recv.get("TaskInfo", []):
        errors.append("RECV_ITEMS.TaskInfo must not carry ErrorStatus (set by the server)")
    send = doc["SEND_ITEMS"]
    for kind in MOTION_KINDS:
        if "ErrorCode" not in send.get(kind, []):
            errors.append("SEND_ITEMS.%s must report ErrorCode" % kind)
    if send.get("ProtocolError") != ["ErrorCode"]:
        errors.append("SEND_ITEMS.ProtocolError must be [ErrorCode]")
    for name, count in (("JointTemperature", 1), ("PoseFeedback", 1), ("AbnormalStateInfo", 1)):
        if len(send.get(name, [])) < count:
            errors.append("SEND_ITEMS.%s must name the array keys" % name)
    if len(send.get("AbnormalStateInfo", [])) > 32:
        errors.append("SEND_ITEMS.AbnormalStateInfo names more keys than the 32 bits")
    return errors


def normalised(doc):
    """The document without the kinds that only some models have."""
    drop = set(MODEL_KINDS)
    mapping = {k: v for k, v in doc["MAPPING"].items() if v not in drop}
    tables = {}
    for table in ("RECV_ITEMS", "SEND_ITEMS", "SUBITEMS"):
        tables[table] = {k: [n for n in v if n not in drop]
                         for k, v in doc.get(table, {}).items() if k not in drop}
    return {"BASIC": doc["BASIC"], "MAPPING": mapping, **tables}


def check_agreement(docs):
    """All models agree apart from the kinds some models lack; those have one definition."""
    errors = []
    first_model = next(iter(docs))
    reference = normalised(docs[first_model])
    for model, doc in docs.items():
        if normalised(doc) != reference:
            errors.append("format_%s.toml differs from format_%s.toml beyond its model's kinds"
                          % (model, first_model))
    for kind in MODEL_KINDS:
        seen = {}
        for model, doc in docs.items():
            entry = ([k for k, v in doc["MAPPING"].items() if v == kind],
                     doc["RECV_ITEMS"].get(kind), doc["SEND_ITEMS"].get(kind))
            if entry[0]:
                seen.setdefault(repr(entry), []).append(model)
        if len(seen) > 1:
            errors.append("kind %s is defined differently across models: %s" % (kind, seen))
    return errors


def declared_kind(types, group, key):
    if "%s/%s" % (group, key) in types["TypeKeyStrData"]:
        return "text"
    if key in types["FloatData"]:
        return "float"
    if key in types["StrData"]:
        return "text"
    return "integer"


def check_types(doc, types):
    """Keys holding floats or texts are declared so in the live-state value kinds."""
    errors = []
    for wanted, pairs in (("float", FLOAT_KEYS), ("text", TEXT_KEYS)):
        for group, key in pairs:
            keys = doc["SEND_ITEMS"].get(group, []) if key == "*" else [key]
            for k in keys:
                got = declared_kind(types, group, k)
                if got != wanted:
                    errors.append("type.toml declares %s/%s as %s, its value is a %s" % (group, k, got, wanted))
    return errors


def all_errors(directory):
    errors = []
    docs = {}
    for model in MODELS:
        try:
            docs[model] = load(directory, model)
        except (OSError, tomllib.TOMLDecodeError) as e:
            errors.append("format_%s.toml: %s" % (model, e))
    for model, doc in docs.items():
        shape = check_shape(doc)
        if shape:
            errors += ["format_%s.toml: %s" % (model, e) for e in shape]
            continue
        for check in (check_reach, check_parameters):
            errors += ["format_%s.toml: %s" % (model, e) for e in check(doc)]
        errors += ["format_%s.toml: %s" % (model, e) for e in check_kinds(doc, model)]
    if len(docs) == len(MODELS) and not errors:
        errors += check_agreement(docs)
    type_path = os.path.join(directory, "type.toml")
    if os.path.exists(type_path) and docs:
        with open(type_path, "rb") as f:
            types = tomllib.load(f)
        errors += check_types(docs["m41"] if "m41" in docs else next(iter(docs.values())), types)
    return errors


# pytest entry points: one test per check family, over all six files.
def _docs():
    return {m: load(conf_dir(), m) for m in MODELS}


def test_files_load_with_the_expected_kinds():
    for model, doc in _docs().items():
        assert check_shape(doc) == [], model


def test_item_lists_are_reached():
    for model, doc in _docs().items():
        assert check_reach(doc) == [], model


def test_kinds_and_numbers():
    for model, doc in _docs().items():
        assert check_kinds(doc, model) == [], model


def test_parameters_of_the_reading_nodes():
    for model, doc in _docs().items():
        assert check_parameters(doc) == [], model


def test_models_agree():
    assert check_agreement(_docs()) == []


def test_value_kinds_when_type_file_present():
    type_path = os.path.join(conf_dir(), "type.toml")
    if not os.path.exists(type_path):
        return
    with open(type_path, "rb") as f:
        types = tomllib.load(f)
    for model, doc in _docs().items():
        assert check_types(doc, types) == [], model


def main(argv):
    directory = argv[1] if len(argv) > 1 else conf_dir()
    errors = all_errors(directory)
    for e in errors:
        print("FAIL " + e)
    print("%d passed, %d failed" % (len(MODELS) if not errors else 0, len(errors)))
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
