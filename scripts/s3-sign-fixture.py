#!/usr/bin/python3
"""Writes tests/fixtures/s3_sigv4.json: Authorization headers that an
independent S3 signer (Debian's python3-boto3) computes for a table of
requests, so that our signer is checked against someone else's reading of the
signing rules. Run once after changing the table; the output is committed.

Each request lists only the headers our client signs; the tests add unsigned
ones (If-Match, Content-Length) and expect the same signature.

Usage: scripts/s3-sign-fixture.py > tests/fixtures/s3_sigv4.json
"""
import datetime
import json
import sys
from unittest import mock

import botocore.auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials

WHEN = datetime.datetime(2025, 3, 14, 9, 30, 5)
ACCESS, SECRET = "AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY"
EMPTY = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"

CASES = [
    # name, region, method, host, escaped path, raw query, headers, body
    ("get-range-odd-key", "us-east-1", "GET", "127.0.0.1:9000", "/media/a%20b%2Bc/%C3%A4.jpg", "",
     [["Range", "bytes=100-"]], ""),
    ("get-from-start", "us-east-1", "GET", "127.0.0.1:9000", "/media/2025/01/a.jpg", "", [], ""),
    ("put-object", "eu-central-1", "PUT", "127.0.0.1:9000", "/media/x.png", "", [], "hello, world\n"),
    ("head-tilde-vhost", "us-east-1", "HEAD", "media.s3.example.test", "/dir/~user/file~1.txt", "", [], ""),
    ("list-odd-values", "us-east-1", "GET", "127.0.0.1:9000", "/media",
     "continuation-token=1%2F2%3D3%264&encoding-type=url&list-type=2&max-keys=1000&prefix=pre%2F%C3%A4%20b%2Bc",
     [], ""),
    ("copy", "us-east-1", "PUT", "127.0.0.1:9000", "/media/dst/b.jpg", "",
     [["X-Amz-Copy-Source", "/media/src/a%20b.jpg"]], ""),
    ("initiate-multipart", "us-east-1", "POST", "127.0.0.1:9000", "/media/big.bin", "uploads=", [], ""),
    ("complete-multipart", "us-east-1", "POST", "127.0.0.1:9000", "/media/big.bin", "uploadId=abc%2Fdef",
     [["Content-Type", "application/xml"]],
     "<CompleteMultipartUpload><Part><PartNumber>1</PartNumber><ETag>&quot;e1&quot;</ETag></Part>"
     "</CompleteMultipartUpload>"),
    ("header-spaces", "us-east-1", "PUT", "127.0.0.1:9000", "/media/n.txt", "",
     [["X-Amz-Meta-Note", "  a   b "], ["X-Amz-Meta-Note", "c"], ["X-Amz-Meta-Tab", "\tx\t\ty\u00a0 z"]], "n"),
    ("path-prefix-endpoint", "us-east-1", "DELETE", "[::1]:9000", "/s3/api/media/k%3Dv%26w.txt", "", [], ""),
]


class FixedDatetime(datetime.datetime):
    @classmethod
    def utcnow(cls):
        return WHEN


def sign(region, method, host, path, query, headers, body):
    url = "http://" + host + path + ("?" + query if query else "")
    req = AWSRequest(method=method, url=url, data=body.encode())
    req.headers["Host"] = host
    for name, value in headers:
        req.headers[name] = value  # a repeated name adds a second value
    with mock.patch.object(botocore.auth.datetime, "datetime", FixedDatetime):
        botocore.auth.S3SigV4Auth(Credentials(ACCESS, SECRET), "s3", region).add_auth(req)
    return req.headers["Authorization"]


def main():
    out = {"access_key": ACCESS, "secret_key": SECRET, "time": WHEN.strftime("%Y-%m-%dT%H:%M:%SZ"), "cases": []}
    for name, region, method, host, path, query, headers, body in CASES:
        out["cases"].append({
            "name": name, "region": region, "method": method, "host": host, "path": path, "query": query,
            "headers": headers, "body": body,
            "authorization": sign(region, method, host, path, query, headers, body),
        })
    json.dump(out, sys.stdout, indent=1, ensure_ascii=False)
    sys.stdout.write("\n")


if __name__ == "__main__":
    main()
