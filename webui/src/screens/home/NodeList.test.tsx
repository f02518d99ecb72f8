// @vitest-environment happy-dom
import { fireEvent, screen, waitFor, within } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import type { Node } from "../../api/records";
import { failure, fakeAgent, ok, renderScreen, type Answer } from "../../testing/render";
import { NodeList } from "./NodeList";

const node = (serial: string, name: string, address: string, extra: Partial<Node> = {}): Node => ({
  serial,
  name,
  address,
  isSelf: false,
  isFavorite: false,
  effectiveLinkStatus: "up",
  ...extra,
});

const NODES = [
  node("own", "this device", "100.64.0.1", { isSelf: true }),
  node("n-gw", "Gateway", "100.64.0.2", { isFavorite: true, fqdn: "gw.office.corva" }),
  node("n-lab", "lab", "100.64.0.3", { fqdn: "bench.lab.corva" }),
  node("n-nas", "NAS", "100.64.0.4"),
];

const shownSerials = () =>
  Array.from(within(screen.getByTestId("node-list")).queryAllByRole("listitem")).map((row) => row.getAttribute("data-serial"));

async function showList(nodes: Answer) {
  const agent = fakeAgent({ "GET /profiles/p1/nodes": nodes, "GET /profiles/p1/events": "stream" });
  await renderScreen(<NodeList profileId="p1" />);
  return agent;
}

describe("NodeList", () => {
  it.each([
    { name: "everything but the own node", search: "", favorites: false, want: ["n-gw", "n-lab", "n-nas"] },
    { name: "a name in any case", search: "GATE", favorites: false, want: ["n-gw"] },
    { name: "an address", search: "0.4", favorites: false, want: ["n-nas"] },
    { name: "a host name", search: "bench", favorites: false, want: ["n-lab"] },
    { name: "blanks around the text", search: "  nas ", favorites: false, want: ["n-nas"] },
    { name: "favourites only", search: "", favorites: true, want: ["n-gw"] },
    { name: "favourites and text together", search: "lab", favorites: true, want: [] },
  ])("shows $name", async ({ search, favorites, want }) => {
    await showList(ok(NODES));
    await screen.findByText("Gateway");
    fireEvent.change(screen.getByLabelText("Search node"), { target: { value: search } });
    if (favorites) fireEvent.click(screen.getByLabelText("See favorites only"));
    expect(shownSerials()).toEqual(want);
    expect(screen.queryByText("No node matches.") !== null).toBe(want.length === 0);
  });

  it.each([
    { name: "a refused read", answer: failure(403, "forbidden", "not yours"), key: "forbidden" },
    { name: "a list of records without serials", answer: ok([{ name: "x" }]), key: "data_error" },
    { name: "a node whose targets are no list", answer: ok([{ serial: "n", connectivity: { targets: "t" } }]), key: "data_error" },
  ])("shows $name as an error", async ({ answer, key }) => {
    await showList(answer);
    const alert = await screen.findByRole("alert");
    expect(alert.getAttribute("data-error-key")).toBe(key);
    expect(shownSerials()).toEqual([]);
  });

  it("sends a favourite change and shows the answer", async () => {
    const agent = fakeAgent({
      "GET /profiles/p1/nodes": ok(NODES),
      "GET /profiles/p1/events": "stream",
      "PATCH /profiles/p1/nodes/n-nas": (sent) => ok({ ...NODES[3], ...(sent.body as object) }),
    });
    await renderScreen(<NodeList profileId="p1" />);
    const row = (await screen.findByText("NAS")).closest("li")!;
    const star = within(row).getByRole("button", { name: "Favourite" });
    expect(star.getAttribute("aria-pressed")).toBe("false");
    fireEvent.click(star);
    await waitFor(() => expect(star.getAttribute("aria-pressed")).toBe("true"));
    expect(agent.calls("PATCH")).toEqual([{ method: "PATCH", path: "/profiles/p1/nodes/n-nas", body: { isFavorite: true } }]);
    fireEvent.click(screen.getByLabelText("See favorites only"));
    expect(shownSerials()).toEqual(["n-gw", "n-nas"]);
  });

  it("applies the node events of the profile", async () => {
    const agent = await showList(ok(NODES));
    await screen.findByText("Gateway");
    await waitFor(() => expect(agent.streaming("/profiles/p1/events")).toBe(true));
    // The first update after the open stands for the whole list; later ones change it in place.
    agent.emit("/profiles/p1/events", "nodes.updated", [NODES[1], NODES[2]]);
    agent.emit("/profiles/p1/events", "nodes.added", [node("n-new", "Printer", "100.64.0.9")]);
    agent.emit("/profiles/p1/events", "nodes.updated", [{ ...NODES[2], name: "Lab bench" }]);
    agent.emit("/profiles/p1/events", "nodes.removed", [NODES[1]]);
    await waitFor(() => expect(shownSerials()).toEqual(["n-lab", "n-new"]));
    expect(screen.getByText("Lab bench")).toBeDefined();
  });
});
