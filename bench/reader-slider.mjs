// Drags the text-size slider for two seconds over one section of about 1 MB (an EPUB
// made here with a single long chapter, so that no importer splits it): the slider sends
// three values per frame, the reader must lay the book out at most once a frame.
// Prints re-layouts per frame, the frames dropped against an ideal 60 Hz run, and what
// the release costs: the whole section laid out again at the new size.
//
// usage: node bench/reader-slider.mjs --binary build-test/shell/pellori

import { benchOptions, median, withApp } from './lib/app.mjs';
import { sampleMainThread } from './lib/main-thread.mjs';

const options = benchOptions();
const DRAG_MS = 2000;

await withApp(options.binary, async (app, display) => {
  const chapterBytes = await app.execute(async () => {
    const { chapter, epubFile, packageDocument } = await import('/tests/fixtures/epub-writer.js');
    const sentence = '山中無甲子，寒盡不知年。他沿著溪水走了很久，直到看見一座沒有名字的橋。';
    const paragraphs = Array.from({ length: 3000 }, (_, i) => `<p>${i}　${sentence.repeat(3)}</p>`);
    const xhtml = chapter(`<h1>長路</h1>${paragraphs.join('\n')}`);
    const file = epubFile({
      'OEBPS/content.opf': packageDocument({
        metadata: '<dc:title>長路</dc:title><dc:language>zh-Hant</dc:language><dc:identifier id="uid">urn:uuid:5d2f3c1e-8a0b-4c6d-9e7f-1a2b3c4d5e6f</dc:identifier>',
      }),
      'OEBPS/c1.xhtml': xhtml,
    }, 'slider.epub');
    const db = await import('/db.js');
    await db.putFile('slider', file);
    await db.putBook({ id: 'slider', title: '長路', fileName: 'slider.epub', status: 'want', progress: 0, cfi: null, lastReadAt: 0, addedAt: 1 });
    await (await import('/app.js')).loadBooks();
    const relocated = new Promise((resolve) => document.addEventListener('relocate', resolve, { capture: true, once: true }));
    window.__pellori.openReader('slider');
    await relocated;
    return new TextEncoder().encode(xhtml).length;
  });
  const mainThread = sampleMainThread(display);
  const result = await app.execute(async (dragMs) => {
    const { view } = window.__pellori.current;
    const { renderer } = view;
    const sections = view.book.sections.length;
    // Every re-layout goes through render: the ones a new style asks for and any other.
    let layouts = 0;
    const render = renderer.render.bind(renderer);
    renderer.render = () => {
      layouts++;
      render();
    };
    const slider = document.querySelector('#fontSize');
    const frames = [];
    const perFrame = [];
    const start = performance.timeOrigin + performance.now();
    await new Promise((done) => {
      let value = 110;
      let step = 5;
      const frame = (time) => {
        const now = performance.timeOrigin + time;
        frames.push(now);
        perFrame.push(layouts);
        if (now - start > dragMs) return done();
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
    const releaseStart = performance.now();
    slider.dispatchEvent(new Event('change'));
    await new Promise(requestAnimationFrame);
    const release = performance.now() - releaseStart;
    delete renderer.render;
    const gaps = frames.slice(1).map((t, i) => t - frames[i]);
    const increments = perFrame.slice(1).map((n, i) => n - perFrame[i]);
    const elapsed = frames.at(-1) - frames[0];
    return {
      release,
      frameTimes: frames,
      sections,
      layouts: perFrame.at(-1),
      frames: frames.length,
      maxPerFrame: Math.max(...increments),
      ideal: Math.round(elapsed / (1000 / 60)) + 1,
      longest: Math.max(...gaps),
      median: gaps.sort((a, b) => a - b)[gaps.length >> 1],
    };
  }, DRAG_MS);
  mainThread.stop();
  const frameCPU = result.frameTimes.slice(1).map((end, i) => mainThread.cpuWithin(result.frameTimes[i], end));
  console.log(`section: ${(chapterBytes / 2 ** 20).toFixed(2)} MB of XHTML, ${result.sections} section(s) in the book`);
  console.log(`re-layouts: ${result.layouts} over ${result.frames} frames, at most ${result.maxPerFrame} in one frame (target ≤ 1)`);
  console.log(`frames: ${result.frames} of an ideal ${result.ideal} (dropped ${Math.max(0, result.ideal - result.frames)}), median frame ${result.median.toFixed(1)} ms, longest ${result.longest.toFixed(1)} ms; main-thread processor time per frame: median ${median(frameCPU).toFixed(1)} ms, longest ${Math.max(...frameCPU).toFixed(1)} ms`);
  console.log(`release: the whole section laid out again in ${result.release.toFixed(1)} ms (to the next frame)`);
});
