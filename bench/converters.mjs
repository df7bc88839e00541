// Document converter benchmarks, run inside the real engine (a test build, which
// serves the test fixtures):
//  1. docxToBook of a Word file whose document.xml is 10 MB against DOMParser of that
//     document.xml alone (floor: at most 2×);
//  2. rtfToText of a 20 MB RTF file, mostly pictures, against one Latin-1 decode of the
//     same bytes (floor: at most 3×).
//
// usage: node bench/converters.mjs --binary build-test/shell/pellori

import { benchOptions, withApp } from './lib/app.mjs';

const options = benchOptions();

await withApp(options.binary, async (app) => {
  await app.session.command('POST', '/timeouts', { script: 600000 });
  const results = await app.execute(async () => {
    const { docxToBook, rtfToText } = await import('/formats.js');
    const { writeZip } = await import('/tests/fixtures/zip-writer.js');
    const RUNS = 5;
    const median = async (run) => {
      const times = [];
      for (let i = 0; i < RUNS; i++) {
        const start = performance.now();
        await run();
        times.push(performance.now() - start);
      }
      return times.sort((a, b) => a - b)[RUNS >> 1];
    };

    // 1. Chapters of headings and paragraphs of styled runs, as Word writes them.
    const W = 'xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"';
    const paragraph = '<w:p><w:pPr><w:pStyle w:val="BodyText"/></w:pPr><w:r><w:rPr><w:rFonts w:hint="eastAsia"/></w:rPr>'
      + '<w:t>天地玄黃，宇宙洪荒。日月盈昃，辰宿列張。</w:t></w:r><w:r><w:rPr><w:b/></w:rPr><w:t>寒來暑往</w:t></w:r>'
      + '<w:r><w:t>，秋收冬藏。</w:t></w:r></w:p>';
    const parts = [];
    let length = 0;
    for (let n = 1; length < 10 * 2 ** 20; n++) {
      const part = `<w:p><w:pPr><w:pStyle w:val="Heading1"/></w:pPr><w:r><w:t>第${n}章</w:t></w:r></w:p>${paragraph.repeat(40)}`;
      parts.push(part);
      length += new TextEncoder().encode(part).length;
    }
    const documentXML = `<?xml version="1.0"?><w:document ${W}><w:body>${parts.join('')}</w:body></w:document>`;
    const docx = new File([writeZip([
      { name: 'word/document.xml', data: documentXML },
      { name: 'word/styles.xml', data: `<w:styles ${W}><w:style w:styleId="Heading1"><w:name w:val="heading 1"/></w:style></w:styles>` },
    ])], 'big.docx');
    const xmlBytes = new TextEncoder().encode(documentXML).length;
    const parse = await median(async () => new DOMParser().parseFromString(documentXML, 'application/xml'));
    let chapters = 0;
    const convert = await median(async () => {
      const book = await docxToBook(docx);
      chapters = book.sections.length;
      book.destroy();
    });

    // 2. Paragraphs of Big5 text between large hex-coded pictures.
    const text = "\\pard 第一段\\'a4\\'a4\\'a4\\'e5\\u20320?與 English text.\\par\n".repeat(20);
    const picture = `{\\pict\\pngblip\\picw100\\pich100 ${'89504e470d0a1a0a0000000d49484452'.repeat(4096).replace(/(.{128})/g, '$1\n')}}`;
    const chunks = ['{\\rtf1\\ansi\\ansicpg950{\\fonttbl{\\f0 PMingLiU;}}'];
    let size = chunks[0].length;
    while (size < 20 * 2 ** 20) {
      const chunk = text + picture;
      chunks.push(chunk);
      size += chunk.length;
    }
    chunks.push('}');
    const rtf = new Uint8Array(new TextEncoder().encode(chunks.join('')));
    const latin1 = await median(async () => new TextDecoder('latin1').decode(rtf));
    let characters = 0;
    const rtfTime = await median(async () => {
      characters = rtfToText(rtf).length;
    });
    return { xmlBytes, parse, convert, chapters, rtfBytes: rtf.length, latin1, rtfTime, characters };
  });

  const mb = (bytes) => `${(bytes / 2 ** 20).toFixed(1)} MB`;
  console.log(`docxToBook, ${mb(results.xmlBytes)} document.xml: ${results.convert.toFixed(0)} ms for ${results.chapters} chapters`
    + ` against ${results.parse.toFixed(0)} ms for DOMParser; ${(results.convert / results.parse).toFixed(2)}× (floor 2×)`);
  console.log(`rtfToText, ${mb(results.rtfBytes)}: ${results.rtfTime.toFixed(0)} ms for ${results.characters} characters`
    + ` against ${results.latin1.toFixed(0)} ms for a Latin-1 decode; ${(results.rtfTime / results.latin1).toFixed(2)}× (floor 3×)`);
});
