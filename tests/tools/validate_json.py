#!/usr/bin/env python3
"""Validates vyn-discover's --json output against its shipped schema.

    validate_json.py SCHEMA FILE [--lines]

FILE holds one JSON document, or with --lines one per line (watch). Exit 0
when every document is valid, 1 with the reasons otherwise.
"""
import json
import sys

import jsonschema


def main():
    schema_path, data_path = sys.argv[1], sys.argv[2]
    lines = "--lines" in sys.argv[3:]
    with open(schema_path, encoding="utf-8") as f:
        schema = json.load(f)
    jsonschema.Draft202012Validator.check_schema(schema)
    validator = jsonschema.Draft202012Validator(schema)
    with open(data_path, encoding="utf-8") as f:
        text = f.read()
    docs = [line for line in text.splitlines() if line.strip()] if lines else [text]
    if not docs:
        print("validate_json: no document", file=sys.stderr)
        return 1
    bad = 0
    for n, doc in enumerate(docs, 1):
        try:
            value = json.loads(doc)
        except ValueError as e:
            print(f"validate_json: document {n} is not JSON: {e}", file=sys.stderr)
            bad += 1
            continue
        for err in validator.iter_errors(value):
            path = "/".join(str(p) for p in err.absolute_path)
            print(f"validate_json: document {n} at /{path}: {err.message}", file=sys.stderr)
            bad += 1
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
