// The node list of a profile kept current by its node events.
import { toNodes, withoutSelf, type Node } from "../../api/records";

export const NODE_EVENTS = ["nodes.added", "nodes.updated", "nodes.removed"] as const;

// The list after one event; `replace` marks the first "nodes.updated" after a (re)open, which
// stands for the whole list. Other types leave the list as it is.
export function applyNodeEvent(list: Node[], type: string, data: unknown, replace: boolean): Node[] {
  if (!(NODE_EVENTS as readonly string[]).includes(type)) return list;
  const nodes = withoutSelf(toNodes(data));
  if (type === "nodes.updated" && replace) return nodes;
  const incoming = new Map(nodes.map((node) => [node.serial, node]));
  if (type === "nodes.removed") return list.filter((node) => !incoming.has(node.serial));
  // Known nodes keep their place; new ones go to the end.
  const known = new Set(list.map((node) => node.serial));
  const updated = list.map((node) => {
    const next = incoming.get(node.serial);
    return next ? { ...node, ...next } : node;
  });
  return [...updated, ...nodes.filter((node) => !known.has(node.serial))];
}
