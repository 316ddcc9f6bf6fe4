#!/usr/bin/env python3
"""Writes a folder tree as a one-layer OCI image archive (oci-archive).

Every timestamp is clamped to SOURCE_DATE_EPOCH and entries are sorted, the
layer is gzipped without a name or time, so the same tree gives the same
bytes, and the same image digest. The image runs /usr/bin/fitsweep in
/srv/fitsweep/app/bin as the fitsweep user (999:999).

  oci-layout.py ROOT OUT.tar --version V --source URL --revision REV
"""
import argparse
import gzip
import hashlib
import io
import json
import os
import tarfile

p = argparse.ArgumentParser()
p.add_argument("root")
p.add_argument("out")
p.add_argument("--version", required=True)
p.add_argument("--source", required=True)
p.add_argument("--revision", required=True)
args = p.parse_args()
epoch = int(os.environ["SOURCE_DATE_EPOCH"])


def clamp(info):
    info.mtime = min(int(info.mtime), epoch)
    info.uname = info.gname = ""
    return info


# The layer: the tree, sorted, with numeric owners.
raw = io.BytesIO()
with tarfile.open(fileobj=raw, mode="w", format=tarfile.GNU_FORMAT) as layer:
    paths = []
    for folder, dirs, files in os.walk(args.root):
        dirs.sort()
        for name in sorted(dirs + files):
            paths.append(os.path.join(folder, name))
    for path in sorted(paths, key=lambda p: os.path.relpath(p, args.root)):
        info = layer.gettarinfo(path, os.path.relpath(path, args.root))
        clamp(info)
        if info.isreg():
            with open(path, "rb") as f:
                layer.addfile(info, f)
        else:
            layer.addfile(info)
layer_tar = raw.getvalue()
gz = io.BytesIO()
with gzip.GzipFile(fileobj=gz, mode="wb", mtime=0, compresslevel=9, filename="") as z:
    z.write(layer_tar)
layer_gz = gz.getvalue()


def digest(data):
    return "sha256:" + hashlib.sha256(data).hexdigest()


created = __import__("datetime").datetime.fromtimestamp(epoch, __import__("datetime").timezone.utc)
created = created.strftime("%Y-%m-%dT%H:%M:%SZ")
labels = {
    "org.opencontainers.image.title": "fitsweep",
    "org.opencontainers.image.description": "Assesses pending job postings against a CV",
    "org.opencontainers.image.version": args.version,
    "org.opencontainers.image.source": args.source,
    "org.opencontainers.image.revision": args.revision,
    "org.opencontainers.image.licenses": "Apache-2.0",
    "org.opencontainers.image.created": created,
    "org.opencontainers.image.base.name": "debian:bookworm (mmdebstrap)",
}
config = json.dumps({
    "created": created,
    "architecture": "amd64",
    "os": "linux",
    "config": {
        "User": "999:999",
        "Env": ["PATH=/usr/bin:/bin"],
        "Entrypoint": ["/usr/bin/fitsweep"],
        "WorkingDir": "/srv/fitsweep/app/bin",
        "Labels": labels,
    },
    "rootfs": {"type": "layers", "diff_ids": [digest(layer_tar)]},
    "history": [{"created": created, "created_by": "scripts/image"}],
}, sort_keys=True).encode()
manifest = json.dumps({
    "schemaVersion": 2,
    "mediaType": "application/vnd.oci.image.manifest.v1+json",
    "config": {"mediaType": "application/vnd.oci.image.config.v1+json",
               "digest": digest(config), "size": len(config)},
    "layers": [{"mediaType": "application/vnd.oci.image.layer.v1.tar+gzip",
                "digest": digest(layer_gz), "size": len(layer_gz)}],
    "annotations": labels,
}, sort_keys=True).encode()
index = json.dumps({
    "schemaVersion": 2,
    "manifests": [{"mediaType": "application/vnd.oci.image.manifest.v1+json",
                   "digest": digest(manifest), "size": len(manifest),
                   "annotations": {"org.opencontainers.image.ref.name": "fitsweep:" + args.version}}],
}, sort_keys=True).encode()

with tarfile.open(args.out, "w", format=tarfile.GNU_FORMAT) as archive:
    def put(name, data):
        info = tarfile.TarInfo(name)
        info.size, info.mtime, info.mode = len(data), epoch, 0o644
        archive.addfile(info, io.BytesIO(data))
    put("oci-layout", b'{"imageLayoutVersion":"1.0.0"}')
    put("index.json", index)
    for blob in (config, manifest, layer_gz):
        put("blobs/sha256/" + digest(blob)[7:], blob)
print(f"layer {len(layer_tar) / 2**20:.1f} MiB, compressed {len(layer_gz) / 2**20:.1f} MiB, "
      f"manifest {digest(manifest)}")
