// Validates each document of the manifests given against the Kubernetes
// API's own JSON schemas, as the kubernetes-models package ships them (no
// cluster needed). Prints "ok Kind/name" per document; exits 1 with the
// schema's findings when one is invalid or of a kind it does not know.
//   node validate.mjs fitsweep.yaml ...   (with kubernetes-models and yaml
//   installed where node finds them; scripts/check-deploy does that)
import { readFileSync } from "node:fs";
import { parseAllDocuments } from "yaml";

let failed = false;
for (const file of process.argv.slice(2)) {
  for (const doc of parseAllDocuments(readFileSync(file, "utf8"))) {
    if (doc.errors.length > 0) {
      console.log(`FAIL ${file}: ${doc.errors.map((e) => e.message).join("; ")}`);
      failed = true;
      continue;
    }
    const object = doc.toJS();
    if (object === null) continue;
    const { apiVersion, kind } = object;
    const what = `${kind}/${object.metadata?.name}`;
    try {
      // "v1" lives in kubernetes-models/v1, "batch/v1" in .../batch/v1.
      const models = await import(`kubernetes-models/${apiVersion}`);
      if (!models[kind]) throw new Error(`no schema for ${apiVersion} ${kind}`);
      new models[kind](object).validate();
      console.log(`ok   ${what}`);
    } catch (error) {
      console.log(`FAIL ${what}: ${error.message}`);
      failed = true;
    }
  }
}
process.exit(failed ? 1 : 0);
