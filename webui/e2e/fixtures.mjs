// Fixtures of the fake profiles manager behind apitestd.
export const REGISTRATION_LINK = "https://join.corvanet.test/r/alpha-7f3k";

const target = (id, name, extra = {}) => ({
  id,
  name,
  isSelected: false,
  canSelect: true,
  canQueryDevices: true,
  connectivityClasses: ["selectable"],
  effectiveStatus: "available",
  destination: { type: "net", id: "lan1" },
  eligibleSources: [],
  routes: [],
  ...extra,
});

const node = (serial, name, address, extra = {}) => ({
  serial,
  name,
  fqdn: "",
  address,
  isSelf: false,
  isFavorite: false,
  nodeStatus: "online",
  linkStatus: "up",
  effectiveLinkStatus: "up",
  ...extra,
});

const device = (id, address, extra = {}) => ({ id, address, state: "up", services: [], ...extra });

// Single user: profiles out of name order, the active one with nodes (among them the own node),
// an unregistered one with a registration link, and a target inventory of 201 devices.
export function browserFixture() {
  const devices = [
    device("d-evil", "10.0.0.5", {
      hostnames: ["x; rm -rf ~"],
      services: [{ protocol: "tcp", port: 8080, uriScheme: "javascript:alert(1)//", state: "open" }],
    }),
    device("d-v6", "fd00::5", { services: [{ protocol: "tcp", port: 443, uriScheme: "https", state: "open" }] }),
    device("d-ssh", "10.0.0.6", { hostnames: ["nas.lan"], services: [{ protocol: "tcp", port: 22, name: "ssh", state: "open" }] }),
  ];
  for (let i = 0; i < 198; i++) devices.push(device(`d-${i}`, `10.0.1.${i + 1}`));
  return {
    profiles: [
      { id: "p-office", name: "Office", status: "Up", isActive: true, serial: "own1" },
      { id: "p-alpha", name: "Alpha", registered: false, registrationUrl: REGISTRATION_LINK },
      { id: "p-home", name: "Home", status: "Down" },
    ],
    nodeList: [
      node("own1", "this device", "100.64.0.1", { isSelf: true }),
      node("n-gw", "gateway", "100.64.0.2", {
        isFavorite: true,
        connectivity: {
          summary: {
            isSelected: false,
            canSelect: true,
            selectedCount: 0,
            targetCount: 1,
            selectableTargetCount: 1,
            effectiveStatus: "available",
          },
          targets: [target("t-lan", "Office LAN")],
        },
      }),
      node("n-lab", "lab", "100.64.0.3"),
    ],
    targetInventory: {
      destination: { type: "net", id: "lan1", prefixes: ["10.0.0.0/16", "fd00::/64"] },
      scan: { state: "complete", coverage: "full", isStale: false },
      devices,
    },
  };
}

// Multi-user, the profiles of the user subject.
export function desktopFixture(subject) {
  return {
    multiUser: true,
    profiles: [
      { id: "pa1", name: "Office", subject, status: "Up", isActive: true },
      { id: "pa2", name: "Home", subject },
    ],
    nodes: 2,
  };
}
