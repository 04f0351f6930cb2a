// Widget rules that need no browser: the receiver picture, message dates and
// enumeration groups.
import { test } from "node:test";
import assert from "node:assert/strict";

import { drawReceiver, RECEIVER_BACKGROUND, RECEIVER_SILENCE, RECEIVER_GRID, RECEIVER_CENTRE,
         RECEIVER_RECOVERY, RECEIVER_NORMAL, RECEIVER_RECOVERED, RECEIVER_RESET } from "../src/modern/receiver_image.mjs";
import { groupOptions, lengthRefusal, numberRefusal, portRefusal, splitMessage } from "../src/modern/widget_rules.mjs";

const ABSENT = 0x8000;

function column(words, height) {
    const pixels = new Uint32Array(height);
    drawReceiver(pixels, 1, height, words, 0, 1);
    return pixels;
}
const rowsOf = (pixels, colour) => [...pixels.keys()].filter((y) => pixels[y] === colour);

test("receiver column: silence, grid, recovery pairs", () => {
    const px = column([ABSENT, ABSENT, ABSENT, 0x8000 + 3], 150);
    assert.equal(Math.floor(2 * 150 / 3), 100);
    assert.deepEqual(rowsOf(px, RECEIVER_RECOVERY), [2, 3, 6, 7, 10, 11]);
    assert.deepEqual(rowsOf(px, RECEIVER_GRID), [4, 36, 68, 132]);
    assert.deepEqual(rowsOf(px, RECEIVER_CENTRE), [100]);
    assert.equal(rowsOf(px, RECEIVER_SILENCE).length, 150 - 6 - 4 - 1);
    assert.equal(rowsOf(px, RECEIVER_BACKGROUND).length, 0);
});

test("receiver marks: normal above the centre, late packets below it, clipped to the canvas", () => {
    assert.deepEqual(rowsOf(column([ABSENT, 20, ABSENT, 0], 150), RECEIVER_NORMAL), [80, 81]);
    // A negative offset is a late packet: below the centre row.
    assert.deepEqual(rowsOf(column([ABSENT, ABSENT, 0xffff - 9, 0], 150), RECEIVER_RECOVERED), [110, 111]);
    assert.deepEqual(rowsOf(column([0, ABSENT, ABSENT, 0], 150), RECEIVER_RESET), [96, 97, 104, 105]);
    // Far off the top: limited to row -1, so only the row below it shows.
    assert.deepEqual(rowsOf(column([ABSENT, 5000, ABSENT, 0], 150), RECEIVER_NORMAL), [0]);
    assert.deepEqual(rowsOf(column([ABSENT, 0xffff - 4999, ABSENT, 0], 150), RECEIVER_NORMAL), [149]);
});

test("messages split off a leading date and time", () => {
    assert.deepEqual(splitMessage("2026/12/17 16:40:00 Stream lost\nsecond line"),
                     { date: "2026/12/17 16:40:00", message: "Stream lost\nsecond line" });
    assert.deepEqual(splitMessage("Stream lost 2026/12/17 16:40:00 x"),
                     { date: "", message: "Stream lost 2026/12/17 16:40:00 x" });
    assert.deepEqual(splitMessage("2026/12/17 16:40:00"), { date: "", message: "2026/12/17 16:40:00" });
});

test("enumeration options group under their headers", () => {
    const o = (t, l = 0) => ({ v: t.charCodeAt(0), l, t });
    const g = groupOptions([o("A"), o("X", 1), o("B"), o("C"), o("Y", 1), o("D")]);
    assert.deepEqual(g.loose.map((x) => x.t), ["A"]);
    assert.deepEqual(g.groups.map((x) => [x.label, x.options.map((y) => y.t)]), [["X", ["B", "C"]], ["Y", ["D"]]]);
    assert.deepEqual(groupOptions([o("A"), o("B")]).loose.length, 2);
});

test("port fields: a whole number from 1 to 65535 passes, anything else names its reason", () => {
    for (const ok of ["1", "39317", "65535", " 8080 "]) assert.equal(portRefusal(ok), "", ok);
    const cases = [["", "Empty"], ["  ", "Empty"], ["0", "Out of range"], ["65536", "Out of range"],
                   ["99999999999", "Out of range"], ["39a", "Not a number"], ["-1", "Not a number"], ["1.5", "Not a number"]];
    for (const [text, reason] of cases) assert.ok(portRefusal(text).startsWith(reason + ": "), text);
});

test("a field's limit counts the bytes of a text in UTF-8, as the server does", () => {
    const atLimit = "/srv/" + "é".repeat(127) + "a";  // 133 characters, 260 bytes
    for (const [text, limit] of [[atLimit, 260], ["😀", 4], ["x", 0], ["€€", undefined]]) {
        assert.equal(lengthRefusal(text, limit), "", text);
    }
    assert.equal(lengthRefusal(atLimit + "b", 260), "Too long: 261 bytes, at most 260 fit");
    assert.equal(lengthRefusal("😀", 3), "Too long: 4 bytes, at most 3 fit");
    assert.equal(lengthRefusal("123456", 5, "characters"), "Too long: 6 characters, at most 5 fit");
});

test("number fields: the whole text one number of the range, as the server judges it", () => {
    const delay = { low: 0.022, high: 9, whole: false, text: "0.022 to 9 sec" };
    for (const ok of ["1.5", " 0.022 ", "9", "+2", ".5", "1e0"]) assert.equal(numberRefusal(ok, delay), "", ok);
    const cases = [["1,5", "Not a number"], ["abc", "Not a number"], ["1.5 sec", "Not a number"], ["", "Empty"],
                   ["-5", "Out of range"], ["999", "Out of range"], ["Infinity", "Not a number"], ["0x1", "Not a number"]];
    for (const [text, reason] of cases) {
        assert.equal(numberRefusal(text, delay), reason + ": a number from 0.022 to 9 sec is needed", text);
    }
    assert.ok(numberRefusal("1.5", { low: 0, high: 2, whole: true, text: "0 to 2" }).startsWith("Not a whole number: "));
});
