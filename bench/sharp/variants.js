// Makes the thumb, large and preview variants of one image with sharp and
// prints the milliseconds per round, as the server's benchmark does.
// usage: node variants.js image.jpg rounds
const sharp = require('sharp');
// sharp decides its own threads, as an application using it would.
const [file, rounds] = [process.argv[2], Number(process.argv[3] || 3)];

async function once() {
  const webp = { quality: 75, effort: 0 };
  await Promise.all([
    sharp(file).rotate().resize(128, 128, { fit: 'cover' }).webp(webp).toBuffer(),
    sharp(file).rotate().resize(256, 256, { fit: 'cover' }).webp(webp).toBuffer(),
    sharp(file).rotate().resize(1024, 768, { fit: 'inside', withoutEnlargement: true }).webp(webp).toBuffer(),
  ]);
}

(async () => {
  await once();
  const t0 = process.hrtime.bigint();
  for (let i = 0; i < rounds; i++) await once();
  const ms = Number(process.hrtime.bigint() - t0) / 1e6 / rounds;
  console.log(ms.toFixed(1));
})();
