// Drags the text-size slider for one second over a section of about 1 MB: the slider
// sends three values per frame, the reader must lay the book out at most once a frame.
// Prints re-layouts per frame and the frames dropped against an ideal 60 Hz run.
//
// usage: node bench/reader-slider.mjs --binary build-test/shell/pellori

import { benchOptions, withApp } from './lib/app.mjs';

const options = benchOptions();

await withApp(options.binary, async (app) => {
  await app.execute(async () => {
    const sentence = '山中無甲子，寒盡不知年。他沿著溪水走了很久，直到看見一座沒有名字的橋。';
    const paragraphs = Array.from({ length: 3000 }, (_, i) => `${i}　${sentence.repeat(3)}`);
    const text = `第一章　長路\n\n${paragraphs.join('\n\n')}`;
    const db = await import('/db.js');
    await db.putFile('slider', new File([text], 'slider.txt', { type: 'text/plain' }));
    await db.putBook({ id: 'slider', title: '長路', fileName: 'slider.txt', status: 'want', progress: 0, cfi: null, lastReadAt: 0, addedAt: 1 });
    await (await import('/app.js')).loadBooks();
    const relocated = new Promise((resolve) => document.addEventListener('relocate', resolve, { capture: true, once: true }));
    window.__pellori.openReader('slider');
    await relocated;
  });
  const result = await app.execute(async () => {
    const renderer = window.__pellori.current.view.renderer;
    const size = new TextEncoder().encode(window.__pellori.current.view.lastLocation.range.startContainer.ownerDocument.documentElement.outerHTML).length;
    let layouts = 0;
    const setStyles = renderer.setStyles.bind(renderer);
    renderer.setStyles = (styles) => {
      layouts++;
      setStyles(styles);
    };
    const slider = document.querySelector('#fontSize');
    const frames = [];
    const perFrame = [];
    const start = performance.now();
    await new Promise((done) => {
      let value = 110;
      let step = 5;
      const frame = (now) => {
        frames.push(now);
        perFrame.push(layouts);
        if (now - start > 1000) return done();
        for (let i = 0; i < 3; i++) {
          if (value >= 170 || value <= 80) step = -step;
          value += step;
          slider.value = String(value);
          slider.dispatchEvent(new Event('input'));
        }
        requestAnimationFrame(frame);
      };
      requestAnimationFrame(frame);
    });
    slider.dispatchEvent(new Event('change'));
    const gaps = frames.slice(1).map((t, i) => t - frames[i]);
    const increments = perFrame.slice(1).map((n, i) => n - perFrame[i]);
    const elapsed = frames.at(-1) - frames[0];
    return { size, layouts, frames: frames.length, maxPerFrame: Math.max(...increments), ideal: Math.round(elapsed / (1000 / 60)), longest: Math.max(...gaps) };
  });
  console.log(`section: ${(result.size / 1e6).toFixed(2)} MB`);
  console.log(`re-layouts: ${result.layouts} over ${result.frames} frames, at most ${result.maxPerFrame} in one frame (target ≤ 1)`);
  console.log(`frames: ${result.frames} of an ideal ${result.ideal} (dropped ${Math.max(0, result.ideal - result.frames)}), longest frame ${result.longest.toFixed(1)} ms`);
});
