import { describe, expect, it } from "vitest";
import { errorFromAnswer, errorKey, errorText, isUnreachable, retryHelps, retryResetsSession } from "./errors";
import { en } from "../i18n/en";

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
    const err = errorFromAnswer(409, "Conflict", {
      status: "error",
      code: "profile_name_conflict",
      message: "profile name already exists",
    });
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

describe("errorText", () => {
  const lookup = (key: string) => (key in en ? en[key as keyof typeof en] : undefined);
  it.each([
    [
      "a code of the text table",
      errorFromAnswer(404, "Not Found", { status: "error", code: "profile_not_found", message: "profile not found" }),
      "The corva was not found.",
    ],
    [
      "an inventory code with the API's message",
      errorFromAnswer(503, "Service Unavailable", {
        status: "error",
        code: "inventory_disabled",
        message: "inventory scanning is disabled for this target",
      }),
      "Inventory scanning is disabled for this target",
    ],
    [
      "a support code with the API's message",
      errorFromAnswer(504, "Gateway Timeout", { status: "error", code: "support_delivery_timeout", message: "support delivery timed out" }),
      "Support delivery timed out",
    ],
    ["an unknown code without a message", errorFromAnswer(500, "", { status: "error", code: "odd", message: " " }), "Something went wrong"],
    ["an answer without envelope", errorFromAnswer(500, "Internal Server Error", null), "Something went wrong"],
  ])("%s", (_name, error, text) => {
    expect(errorText(error, errorKey(error), lookup)).toBe(text);
  });
});

describe("retryHelps", () => {
  it.each([
    ["inventory_disabled", false],
    ["inventory_unsupported", false],
    ["invalid_argument", false],
    ["not_applicable", false],
    ["destination_offline", true],
    ["timeout", true],
    ["support_delivery_timeout", true],
    ["profile_not_up", true],
    ["instance_not_found", true],
    ["something_went_wrong", true],
  ])("%s -> %s", (key, helps) => {
    expect(retryHelps(key)).toBe(helps);
  });
});
