'use strict';
// A picture of a sample page, as the browser would hand over a snapshot of its front tab:
// a tab strip, an address bar, a headline, paragraphs and a picture, encoded as PNG.
const zlib = require('node:zlib');

const palette = {
  background: [255, 255, 255],
  tabStrip: [38, 42, 51],
  activeTab: [255, 255, 255],
  addressBar: [236, 238, 242],
  headline: [28, 32, 40],
  text: [150, 156, 168],
  picture: [84, 133, 200],
  pictureSky: [170, 205, 240],
};

function renderPage(width = 1280, height = 800) {
  const pixels = Buffer.alloc(width * height * 3);
  const fill = (x, y, w, h, colour) => {
    for (let row = Math.max(0, y); row < Math.min(height, y + h); row++) {
      for (let col = Math.max(0, x); col < Math.min(width, x + w); col++) {
        pixels.set(colour, (row * width + col) * 3);
      }
    }
  };
  fill(0, 0, width, height, palette.background);
  fill(0, 0, width, 44, palette.tabStrip);
  fill(12, 8, 220, 36, palette.activeTab);
  fill(0, 44, width, 48, palette.activeTab);
  fill(16, 52, width - 32, 32, palette.addressBar);
  fill(80, 130, 640, 36, palette.headline);
  for (let line = 0; line < 9; line++) {
    fill(80, 200 + line * 28, line % 3 === 2 ? 420 : 620, 12, palette.text);
  }
  fill(780, 130, 420, 300, palette.pictureSky);
  fill(780, 330, 420, 100, palette.picture);
  return encodePng(width, height, pixels);
}

function encodePng(width, height, rgb) {
  const rows = Buffer.alloc((width * 3 + 1) * height);
  for (let y = 0; y < height; y++) {
    rgb.copy(rows, y * (width * 3 + 1) + 1, y * width * 3, (y + 1) * width * 3);
  }
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header.set([8, 2, 0, 0, 0], 8);
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', header),
    chunk('IDAT', zlib.deflateSync(rows)),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

function chunk(kind, data) {
  const body = Buffer.concat([Buffer.from(kind, 'ascii'), data]);
  const length = Buffer.alloc(4);
  length.writeUInt32BE(data.length);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([length, body, crc]);
}

let crcTable;
function crc32(bytes) {
  crcTable ??= Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  let crc = 0xffffffff;
  for (const byte of bytes) crc = crcTable[(crc ^ byte) & 0xff] ^ (crc >>> 8);
  return (crc ^ 0xffffffff) >>> 0;
}

module.exports = { renderPage };
