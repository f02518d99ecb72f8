import { describe, expect, it } from "vitest";
import { errorFromAnswer, errorKey, isUnreachable, retryResetsSession } from "./errors";

describe("errorKey", () => {
  it.each([
    [{ status: "404", code: "profile_not_found", message: "profile not found" }, "profile_not_found"],
    [{ status: "Unauthorized" }, "please_retry"],
    [{ status: "0", message: "boom", network: true }, "network_error"],
    [{ status: "Internal Server Error" }, "something_went_wrong"],
    [new Error("plain"), "something_went_wrong"],
    [null, "something_went_wrong"],
  ])("%o -> %s", (error, key) => {
    expect(errorKey(error)).toBe(key);
  });
});

describe("errorFromAnswer", () => {
  it("takes code and message from the error envelope", () => {
    const err = errorFromAnswer(409, "Conflict", { status: "error", code: "profile_name_conflict", message: "profile name already exists" });
    expect([err.status, err.code, err.message]).toEqual(["409", "profile_name_conflict", "profile name already exists"]);
  });
  it("keeps only the status text of an answer without envelope", () => {
    const err = errorFromAnswer(401, "Unauthorized", "404 page not found");
    expect([err.status, err.code]).toEqual(["Unauthorized", undefined]);
    expect(errorKey(err)).toBe("please_retry");
  });
});

describe("retryResetsSession", () => {
  it("starts over for session and transport keys and repeats the read for the API's own", () => {
    expect(["bootcode_failed", "instance_not_found", "nodes_binding_stream_error", "please_retry"].every(retryResetsSession)).toBe(true);
    expect(["profile_not_found", "profiles_stream_error", "request_timed_out"].some(retryResetsSession)).toBe(false);
  });
});

describe("isUnreachable", () => {
  it.each([
    ["Failed to fetch", true],
    ["fetch failed", true],
    ["net::ERR_CONNECTION_REFUSED", true],
    ["NetworkError when attempting to fetch resource.", true],
    ["Unexpected token < in JSON", false],
  ])("%s -> %s", (message, expected) => {
    expect(isUnreachable(message)).toBe(expected);
  });
});
