"""Uploads a file to the emulator with the requests library, then fetches it by id.

Usage: upload_with_requests.py BASE_URL FILE; the key comes from TOLVEX_EMULATOR_TEST_KEY.
Prints the upload's JSON answer and the fetch's JSON answer, one per line.
"""
import json
import os
import sys
import urllib.parse

import requests


def main():
    base, path = sys.argv[1], sys.argv[2]
    auth = (os.environ["TOLVEX_EMULATOR_TEST_KEY"], "")
    with requests.Session() as session, open(path, "rb") as document:
        created = session.post(
            base + "/v1/files",
            auth=auth,
            data={"purpose": "dispute_evidence"},
            files={"file": (os.path.basename(path), document, "application/octet-stream")},
            timeout=30,
        )
        print(json.dumps({"status": created.status_code, "body": created.json()}))
        record_id = created.json().get("id", "")
        fetched = session.get(
            base + "/v1/files/" + urllib.parse.quote(record_id, safe=""), auth=auth, timeout=30
        )
        print(json.dumps({"status": fetched.status_code, "body": fetched.json()}))


if __name__ == "__main__":
    main()
