// The receiver status picture: one pixel column per packet slot, drawn into a
// 32-bit pixel view (bytes R, G, B, A in memory, so little-endian ABGR words).

const rgb = (r, g, b) => ((255 << 24) | (b << 16) | (g << 8) | r) >>> 0;
export const RECEIVER_BACKGROUND = rgb(31, 31, 31);
export const RECEIVER_SILENCE = rgb(127, 0, 0);
export const RECEIVER_GRID = rgb(63, 63, 63);
export const RECEIVER_CENTRE = rgb(127, 127, 127);
export const RECEIVER_RECOVERY = rgb(0, 127, 255);
export const RECEIVER_NORMAL = rgb(0, 255, 0);
export const RECEIVER_RECOVERED = rgb(255, 255, 0);
export const RECEIVER_RESET = rgb(255, 255, 255);

const ABSENT = -32768;   // 0x8000 read as a signed word

// Columns of four words each from words[start]: resetted, normal, recovered,
// recovery_silence. The marks are read as signed offsets from the centre row,
// so a late packet marks below it.
export function drawReceiver(pixels, width, height, words, start, columns) {
    pixels.fill(RECEIVER_BACKGROUND);
    const m = Math.floor((2 * height) / 3);
    const put = (x, y, colour) => {
        if (y >= 0 && y < height) pixels[y * width + x] = colour;
    };
    const mark = (x, row, colour, down) => {
        const y = Math.max(-1, Math.min(height - 1, row));
        put(x, y, colour);
        put(x, y + down, colour);
    };
    const signed = (w) => (w << 16) >> 16;
    for (let x = 0; x < Math.min(columns, width); x++) {
        const q = start + 4 * x;
        const resetted = signed(words[q]);
        const normal = signed(words[q + 1]);
        const recovered = signed(words[q + 2]);
        const rs = words[q + 3];
        if (rs & 0x8000) for (let y = 0; y < height; y++) put(x, y, RECEIVER_SILENCE);
        for (let k = 1; m + 32 * k < height || m - 32 * k >= 0; k++) {
            put(x, m + 32 * k, RECEIVER_GRID);
            put(x, m - 32 * k, RECEIVER_GRID);
        }
        put(x, m, RECEIVER_CENTRE);
        const packets = rs & 0x7fff;
        for (let k = 0; k < packets && 4 * k + 2 < height; k++) {
            put(x, 4 * k + 2, RECEIVER_RECOVERY);
            put(x, 4 * k + 3, RECEIVER_RECOVERY);
        }
        if (normal !== ABSENT) mark(x, m - normal, RECEIVER_NORMAL, 1);
        if (recovered !== ABSENT) mark(x, m - recovered, RECEIVER_RECOVERED, 1);
        if (resetted !== ABSENT) {
            mark(x, m - resetted - 4, RECEIVER_RESET, 1);
            mark(x, m - resetted + 5, RECEIVER_RESET, -1);
        }
    }
}
