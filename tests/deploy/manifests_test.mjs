// Parses deploy/kubernetes/ and checks what a rollout depends on: probes, the drain timing,
// the security settings, resources, the Secret, the scrape of the metrics port, the image's one
// place, and that the objects name each other right.
//
// usage: node manifests_test.mjs [VERSION]  (the image tag kustomization.yaml must name)
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import yaml from 'js-yaml';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const dir = path.join(root, 'deploy/kubernetes');
const docs = [];
for (const f of fs.readdirSync(dir).filter((f) => f.endsWith('.yaml')).sort()) {
  for (const d of yaml.loadAll(fs.readFileSync(path.join(dir, f), 'utf8'))) if (d) docs.push({ file: f, ...d });
}
const failures = [];
const check = (ok, msg) => ok || failures.push(msg);
const one = (kind) => {
  const found = docs.filter((d) => d.kind === kind);
  check(found.length === 1, `want one ${kind}, found ${found.length}`);
  return found[0] ?? {};
};
const get = (obj, dotted) => dotted.split('.').reduce((o, k) => (o == null ? undefined : o[k]), obj);
const drainSeconds = 10;
const port = 8090;

const dep = one('Deployment');
const svc = one('Service');
const hpa = one('HorizontalPodAutoscaler');
const pdb = one('PodDisruptionBudget');
const secret = one('Secret');
const kustomization = one('Kustomization');

check(dep.apiVersion === 'apps/v1', `Deployment apiVersion ${dep.apiVersion}`);
// The HPA owns the count: a replicas field would reset it on every apply.
check(dep.spec?.replicas === undefined, `Deployment sets replicas: ${dep.spec?.replicas}; leave the count to the HPA`);
const pod = dep.spec?.template?.spec ?? {};
const labels = dep.spec?.template?.metadata?.labels ?? {};
const c = (pod.containers ?? [])[0] ?? {};
check(pod.containers?.length === 1, 'want one container');
const portName = (c.ports ?? []).find((p) => p.containerPort === port)?.name;
check(portName !== undefined, `container does not expose ${port}`);
check((c.env ?? []).some((e) => e.name === 'PORT' && e.value === String(port)), `PORT is not ${port}`);

// Probes: liveness is /healthz on the serving port; readiness is /readyz on the port METRICS_PORT
// opens, which turns 503 once a drain starts.
{
  const live = c.livenessProbe?.httpGet;
  check(live?.path === '/healthz', `livenessProbe path ${live?.path}`);
  check(live?.port === port || live?.port === portName, `livenessProbe port ${live?.port}`);
  const metricsPort = Number((c.env ?? []).find((e) => e.name === 'METRICS_PORT')?.value);
  check(Number.isInteger(metricsPort) && metricsPort > 0, 'METRICS_PORT is not set');
  const metricsName = (c.ports ?? []).find((p) => p.containerPort === metricsPort)?.name;
  check(metricsName !== undefined, `container does not expose the metrics port ${metricsPort}`);
  const ready = c.readinessProbe?.httpGet;
  check(ready?.path === '/readyz', `readinessProbe path ${ready?.path}`);
  check(ready?.port === metricsPort || ready?.port === metricsName, `readinessProbe port ${ready?.port}`);

  // Scraping: the Service exposes the metrics port by name, and the pods and the Service carry
  // the annotations that annotation-driven Prometheus configurations look for.
  const svcMetrics = (svc.spec?.ports ?? []).find((p) => p.targetPort === metricsPort || p.targetPort === metricsName);
  check(svcMetrics !== undefined, `Service does not expose the metrics port ${metricsPort}`);
  check(typeof svcMetrics?.name === 'string' && svcMetrics.name.length > 0, 'the Service\'s metrics port has no name');
  for (const [what, ann] of [['pod template', dep.spec?.template?.metadata?.annotations], ['Service', svc.metadata?.annotations]]) {
    check(ann?.['prometheus.io/scrape'] === 'true', `${what}: prometheus.io/scrape is not "true"`);
    check(ann?.['prometheus.io/port'] === String(metricsPort), `${what}: prometheus.io/port ${ann?.['prometheus.io/port']}, want ${metricsPort}`);
    check(ann?.['prometheus.io/path'] === '/metrics', `${what}: prometheus.io/path ${ann?.['prometheus.io/path']}`);
  }
}

// Run as a team would: the request log and the warning detail on.
for (const name of ['ACCESS_LOG', 'LOG_DETAIL']) {
  check((c.env ?? []).some((e) => e.name === name && e.value === 'on'), `${name} is not on`);
}

// With the Prometheus Operator: its ServiceMonitor scrapes the Service's metrics port by name,
// and the monitoring kustomization applies it and the alert rules.
{
  const mdir = path.join(dir, 'monitoring');
  const mdocs = [];
  for (const f of fs.readdirSync(mdir).filter((f) => f.endsWith('.yaml')).sort()) {
    for (const d of yaml.loadAll(fs.readFileSync(path.join(mdir, f), 'utf8'))) if (d) mdocs.push({ file: f, ...d });
  }
  const mone = (kind) => mdocs.filter((d) => d.kind === kind);
  const [sm] = mone('ServiceMonitor');
  const [rule] = mone('PrometheusRule');
  const [mk] = mone('Kustomization');
  check(sm && rule && mk, 'monitoring/ wants a ServiceMonitor, a PrometheusRule and a Kustomization');
  const svcLabels = svc.metadata?.labels ?? {};
  check(Object.entries(sm?.spec?.selector?.matchLabels ?? {}).length > 0 &&
    Object.entries(sm.spec.selector.matchLabels).every(([k, v]) => svcLabels[k] === v), 'the ServiceMonitor does not select the Service');
  const metricsPortName = (svc.spec?.ports ?? []).find((p) => p.port === 9090)?.name;
  const ep = sm?.spec?.endpoints?.[0] ?? {};
  check(ep.port === metricsPortName && ep.path === '/metrics', `the ServiceMonitor scrapes port ${ep.port} ${ep.path}, want ${metricsPortName} /metrics`);
  check(sm?.apiVersion === 'monitoring.coreos.com/v1' && rule?.apiVersion === 'monitoring.coreos.com/v1', 'monitoring apiVersion');
  check((rule?.spec?.groups ?? []).length > 0, 'the PrometheusRule has no groups');
  const mlisted = new Set(mk?.resources ?? []);
  for (const d of mdocs) if (d.kind !== 'Kustomization') check(mlisted.has(d.file), `monitoring/${d.file} is not in its kustomization.yaml`);
}

// The image: set in kustomization.yaml's images: only, pulled by an explicit policy.
{
  const image = String(c.image ?? '');
  const entry = (kustomization.images ?? []).find((i) => i.name === image);
  check(entry !== undefined, `kustomization.yaml has no images: entry for the container's image "${image}"`);
  check(!/[:@]/.test(image), `the Deployment pins the image itself (${image}); set it in kustomization.yaml`);
  check(typeof entry?.newTag === 'string' && entry.newTag !== 'latest', `images: newTag ${entry?.newTag} is not a release tag`);
  const version = process.argv[2];
  if (version) check(entry?.newTag === version, `images: newTag ${entry?.newTag}, the project's version is ${version}`);
  check(['Always', 'IfNotPresent', 'Never'].includes(c.imagePullPolicy), `imagePullPolicy ${c.imagePullPolicy} is not explicit`);
}

// Replicas spread across nodes, counted by the pods' own labels.
{
  const spread = pod.topologySpreadConstraints ?? [];
  const byHost = spread.find((t) => t.topologyKey === 'kubernetes.io/hostname');
  check(byHost !== undefined, 'no topologySpreadConstraints across nodes (kubernetes.io/hostname)');
  check(byHost?.maxSkew >= 1, `topology spread maxSkew ${byHost?.maxSkew}`);
  for (const t of spread) check(Object.entries(t.labelSelector?.matchLabels ?? {}).length > 0 &&
    Object.entries(t.labelSelector.matchLabels).every(([k, v]) => labels[k] === v), `topology spread on ${t.topologyKey} does not select the pods`);
}

// Shutdown: endpoints update during the preStop pause, then the drain runs, all within the grace.
const preStop = c.lifecycle?.preStop;
const pause = preStop?.sleep?.seconds ?? Number(preStop?.exec?.command?.[0] === 'sleep' ? preStop.exec.command[1] : NaN);
check(pause > 0, 'no preStop pause');
const grace = pod.terminationGracePeriodSeconds;
check(grace > drainSeconds, `terminationGracePeriodSeconds ${grace} is not above the ${drainSeconds} s drain`);
check(grace > pause + drainSeconds, `grace ${grace} s does not cover the ${pause} s pause and the ${drainSeconds} s drain`);

// Security.
check(get(pod, 'securityContext.runAsNonRoot') === true || get(c, 'securityContext.runAsNonRoot') === true, 'runAsNonRoot not set');
const uid = get(c, 'securityContext.runAsUser') ?? get(pod, 'securityContext.runAsUser');
check(Number.isInteger(uid) && uid > 0, `runAsUser ${uid}`);
check(get(c, 'securityContext.readOnlyRootFilesystem') === true, 'root file system is writable');
check(get(c, 'securityContext.allowPrivilegeEscalation') === false, 'privilege escalation allowed');
check(JSON.stringify(get(c, 'securityContext.capabilities.drop')) === '["ALL"]', 'capabilities not all dropped');
check(!get(c, 'securityContext.capabilities.add'), 'capabilities added');

// Resources: both requests and limits, requests within limits.
const qty = (q) => {
  const m = String(q ?? '').match(/^(\d+(?:\.\d+)?)(m|Ki|Mi|Gi)?$/);
  if (!m) return NaN;
  return Number(m[1]) * (m[2] ? { m: 1e-3, Ki: 2 ** 10, Mi: 2 ** 20, Gi: 2 ** 30 }[m[2]] : 1);
};
for (const r of ['cpu', 'memory']) {
  const req = qty(get(c, `resources.requests.${r}`));
  const lim = qty(get(c, `resources.limits.${r}`));
  check(req > 0 && lim > 0, `${r} requests and limits must both be set`);
  check(req <= lim, `${r} request above its limit`);
}
// Eight 1 MiB tickets at once peak near 67 MiB: the limit must leave room for that.
check(qty(get(c, 'resources.limits.memory')) >= 128 * 2 ** 20, 'memory limit below the measured peak of large tickets');

// Credentials come from the Secret, under keys it defines.
for (const name of ['ANTHROPIC_API_KEY', 'ZEDORED_TOKEN']) {
  const ref = (c.env ?? []).find((e) => e.name === name)?.valueFrom?.secretKeyRef;
  check(ref?.name === secret.metadata?.name, `${name} is not read from the Secret`);
  check(ref && Object.hasOwn({ ...secret.stringData, ...secret.data }, ref.key), `${name}: key ${ref?.key} not in the Secret`);
}

// The other objects point at the Deployment's pods.
const selects = (sel) => sel && Object.entries(sel).every(([k, v]) => labels[k] === v);
check(selects(dep.spec?.selector?.matchLabels), 'Deployment selector does not match its pods');
check(selects(svc.spec?.selector), 'Service selector does not match the pods');
check((svc.spec?.ports ?? []).some((p) => p.targetPort === port || p.targetPort === portName), 'Service does not target the serving port');
check(hpa.apiVersion === 'autoscaling/v2', `HPA apiVersion ${hpa.apiVersion}`);
check(hpa.spec?.scaleTargetRef?.kind === 'Deployment' && hpa.spec?.scaleTargetRef?.name === dep.metadata?.name, 'HPA does not scale the Deployment');
check(hpa.spec?.minReplicas >= 3 && hpa.spec?.maxReplicas >= hpa.spec?.minReplicas, 'HPA bounds');
check((hpa.spec?.metrics ?? []).length > 0, 'HPA has no metrics');
check(pdb.apiVersion === 'policy/v1', `PDB apiVersion ${pdb.apiVersion}`);
check(selects(pdb.spec?.selector?.matchLabels), 'PDB selector does not match the pods');
const fewest = hpa.spec?.minReplicas;
const allowedDown = pdb.spec?.maxUnavailable ?? fewest - (pdb.spec?.minAvailable ?? 0);
check(allowedDown >= 1 && allowedDown < fewest, `PDB allows ${allowedDown} of the HPA's ${fewest} down`);

// The kustomization applies every object but the example Secret.
const listed = new Set(kustomization.resources ?? []);
for (const d of docs) {
  if (d.kind === 'Kustomization') continue;
  check(listed.has(d.file) === (d.kind !== 'Secret'), `${d.file} ${d.kind === 'Secret' ? 'is' : 'is not'} in kustomization.yaml`);
}

if (failures.length) {
  console.error(failures.join('\n'));
  process.exit(1);
}
console.log(`${docs.length} manifests checked`);
