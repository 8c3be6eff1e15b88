"""The Python requests peer of bench/compare: one requests.Session (keep-alive),
the multipart body from requests' own encoder. Command line and result line as
in bench/measure.h."""
import json
import os
import resource
import sys
import time

import requests


def cpu_seconds():
    ru = resource.getrusage(resource.RUSAGE_SELF)
    return ru.ru_utime + ru.ru_stime


def main():
    base, key = os.environ.get("TOLVEX_UPLOADS_URL"), os.environ.get("TOLVEX_KEY")
    if len(sys.argv) < 3 or not base or not key:
        sys.exit("usage: requests_peer.py rt FILE COUNT | upload FILE (with TOLVEX_UPLOADS_URL, TOLVEX_KEY)")
    path = sys.argv[2]
    size = os.path.getsize(path)
    count = 1 if sys.argv[1] == "upload" else int(sys.argv[3])
    session = requests.Session()
    session.auth = (key, "")
    session.headers["Tolvex-Version"] = "2014-12-08"
    name = os.path.basename(path)
    start, cpu = time.monotonic(), cpu_seconds()
    for _ in range(count):
        with open(path, "rb") as f:
            r = session.post(base + "/files", data={"purpose": "dispute_evidence"},
                             files={"file": (name, f, "application/octet-stream")}, timeout=80)
        if r.status_code != 200:
            sys.exit("upload: status %d" % r.status_code)
        upload = r.json()
        if upload["size"] != size:
            sys.exit("upload: unexpected record")
        if sys.argv[1] == "upload":
            break
        g = session.get(base + "/files/" + upload["id"], timeout=80)
        if g.status_code != 200 or g.json()["id"] != upload["id"]:
            sys.exit("get: identifiers differ")
    print(json.dumps({"ops": count, "wall_s": time.monotonic() - start,
                      "cpu_s": cpu_seconds() - cpu, "bytes": count * size}), flush=True)


main()
