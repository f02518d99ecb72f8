import { describe, expect, it } from "vitest";
import type { Node } from "../../api/records";
import { applyNodeEvent } from "./nodeEvents";

const node = (serial: string, extra: Partial<Node> = {}): Node => ({
  serial,
  name: serial,
  address: "",
  isSelf: false,
  isFavorite: false,
  ...extra,
});
const serials = (list: Node[]) => list.map((n) => n.serial);

describe("applyNodeEvent", () => {
  const list = [node("a"), node("b")];
  it("replaces the whole list on the first update after an open, without the own node", () => {
    expect(serials(applyNodeEvent(list, "nodes.updated", [node("c"), node("me", { isSelf: true })], true))).toEqual(["c"]);
  });
  it("updates by serial in place and adds new nodes at the end", () => {
    const next = applyNodeEvent(list, "nodes.updated", [node("b", { name: "B" }), node("c")], false);
    expect(next.map((n) => n.name)).toEqual(["a", "B", "c"]);
    expect(serials(applyNodeEvent(list, "nodes.added", node("d"), false))).toEqual(["a", "b", "d"]);
  });
  it("removes by serial and ignores other types", () => {
    expect(serials(applyNodeEvent(list, "nodes.removed", [node("a")], false))).toEqual(["b"]);
    expect(applyNodeEvent(list, "nodes.moved", [node("z")], false)).toBe(list);
  });
});
