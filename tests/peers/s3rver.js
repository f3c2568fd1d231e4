#!/usr/bin/env node
// Starts the S3 test server with read-after-write consistency.
//
// Its file store answers a PUT once the body has passed through its hash,
// which can be before the bytes reach the file; a HEAD right after the
// answer then reports the size the file has so far. Real S3 is consistent
// here, and the migration checks every size it wrote, so the tests need the
// same: each store write returns only once the file holds all its bytes.
'use strict';

const fs = require('fs');
const path = require('path');
const Store = require('s3rver/lib/stores/filesystem');

async function settled(file, size) {
  const until = Date.now() + 10000;
  for (;;) {
    try {
      if (fs.statSync(file).size === size) return;
    } catch (err) {
      if (err.code !== 'ENOENT') throw err;
    }
    if (Date.now() > until) throw new Error(`${file} did not reach ${size} bytes`);
    await new Promise((r) => setTimeout(r, 1));
  }
}

const putObject = Store.prototype.putObject;
Store.prototype.putObject = async function (object) {
  const res = await putObject.call(this, object);
  await settled(this.getResourcePath(object.bucket, object.key, 'object'), res.size);
  return res;
};

const putPart = Store.prototype.putPart;
Store.prototype.putPart = async function (bucket, uploadId, partNumber, content) {
  const res = await putPart.call(this, bucket, uploadId, partNumber, content);
  const dir = path.join(this.getResourcePath(bucket, undefined, 'uploads'), uploadId);
  await settled(path.join(dir, partNumber.toString()), res.size);
  return res;
};

require('s3rver/bin/s3rver.js');
