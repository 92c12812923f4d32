#include "web/browser/page_scripts.hpp"

namespace qorvane::web::page_scripts {
namespace {

std::string literal(const std::string& text) { return Json(text).dump(); }

/// Helpers that every script may use.
constexpr std::string_view prelude = R"JS(
// Every tree the page shows: the document, each open shadow root at any depth, and the documents of the frames
// that this page may read; a frame of another site is listed without its tree. `where` says which it is.
const __qvRoots = (top = '') => {
  const roots = [];
  const visit = (root, where) => {
    roots.push({root, where});
    for (const el of root.querySelectorAll('*')) {
      if (el.shadowRoot) visit(el.shadowRoot, `the shadow root of <${el.tagName.toLowerCase()}>` + (where ? `, ${where}` : ''));
      if (el.tagName !== 'IFRAME' && el.tagName !== 'FRAME') continue;
      let inner = null;
      try { inner = el.contentDocument; } catch (e) {}
      const url = inner ? inner.location.href : el.src;
      if (inner && inner.documentElement) visit(inner, `frame ${url}`);
      else roots.push({root: null, where: `frame ${url}`});
    }
  };
  visit(document, top);
  return roots;
};
const __qvFind = selector => {
  for (const {root} of __qvRoots()) {
    const el = root && root.querySelector(selector);
    if (el) return el;
  }
  return null;
};
const __qvVisible = el => {
  if (!el || !el.isConnected) return false;
  const style = el.ownerDocument.defaultView.getComputedStyle(el);
  if (style.visibility === 'hidden' || style.display === 'none' || Number(style.opacity) === 0) return false;
  const box = el.getBoundingClientRect();
  return box.width > 0 && box.height > 0;
};
const __qvState = (el, state) => state === 'attached' ? !!el : state === 'detached' ? !el
  : state === 'hidden' ? !__qvVisible(el) : __qvVisible(el);
const __qvWait = (selector, state, ms) => new Promise(resolve => {
  const check = () => __qvState(__qvFind(selector), state);
  if (check()) return resolve(true);
  const done = () => { observer.disconnect(); clearTimeout(timer); clearInterval(sweep); resolve(true); };
  const observer = new MutationObserver(() => { if (check()) done(); });
  // The document itself, which a page still loading may not yet have given an element.
  observer.observe(document, {subtree: true, childList: true, attributes: true, characterData: true});
  // Changes inside shadow roots and frames reach no observer of the document.
  const sweep = setInterval(() => { if (check()) done(); }, 200);
  const timer = setTimeout(() => { observer.disconnect(); clearInterval(sweep); resolve(check()); }, ms);
});
// The centre of the element in the coordinates of the top page, through the frames it lies in.
const __qvCentre = el => {
  const box = el.getBoundingClientRect();
  let x = box.left + box.width / 2, y = box.top + box.height / 2;
  for (let view = el.ownerDocument.defaultView; view && view.frameElement; view = view.parent) {
    const frame = view.frameElement, outer = frame.getBoundingClientRect();
    const style = view.parent.getComputedStyle(frame);
    x += outer.left + frame.clientLeft + parseFloat(style.paddingLeft);
    y += outer.top + frame.clientTop + parseFloat(style.paddingTop);
  }
  return {x, y};
};
)JS";

std::string wrap(std::string_view body) { return fmt::format("(async () => {{{}\n{}\n}})()", prelude, body); }

}  // namespace

std::string ref_selector(const std::string& ref) { return fmt::format("[data-qv-ref=\"{}\"]", ref); }

std::string snapshot(int64_t first_ref, const std::string& where) {
  return wrap(fmt::format("const __qvFirst = {}, __qvWhere = {};", first_ref, literal(where)) + R"JS(
const roots = __qvRoots(__qvWhere);
for (const {root} of roots) if (root) root.querySelectorAll('[data-qv-ref]').forEach(el => el.removeAttribute('data-qv-ref'));
const interactive = 'a[href],button,input:not([type=hidden]),select,textarea,summary,[role=button],[role=link],' +
  '[role=checkbox],[role=radio],[role=tab],[role=menuitem],[role=option],[role=switch],[onclick],[contenteditable=""],[contenteditable=true]';
const clean = text => String(text || '').trim().replace(/\s+/g, ' ');
const textOf = node => node ? node.innerText || node.textContent : '';
// The name as the accessibility tree gives it: the elements named by aria-labelledby, aria-label, the field's
// <label>s (around it or for= it) or a control's own text, then its title or placeholder.
const nameOf = (el, tag) => {
  const ids = (el.getAttribute('aria-labelledby') || '').split(/\s+/).filter(Boolean);
  const scope = el.getRootNode().getElementById ? el.getRootNode() : el.ownerDocument;
  const field = tag === 'input' || tag === 'select' || tag === 'textarea';
  const pressable = tag === 'input' && /^(submit|button|reset)$/.test(el.type);
  const own = pressable ? el.value : field ? [...(el.labels || [])].map(textOf).join(' ') : el.innerText || el.alt;
  return [ids.map(id => textOf(scope.getElementById(id))).join(' '), el.getAttribute('aria-label'), own,
          el.title, el.placeholder].map(clean).find(Boolean) || '';
};
let count = __qvFirst - 1;
const refs = [], parts = [];
for (const {root, where} of roots) {
  if (!root) {
    parts.push({where, text: '', foreign: true});
    continue;
  }
  for (const el of root.querySelectorAll(interactive)) {
    if (!__qvVisible(el)) continue;
    const ref = ++count;
    el.setAttribute('data-qv-ref', String(ref));
    const tag = el.tagName.toLowerCase();
    let kind = el.getAttribute('role') || (tag === 'a' ? 'link' : tag === 'input' ? `input[${el.type || 'text'}]` : tag);
    const label = nameOf(el, tag).slice(0, 80);
    let line = `[${ref}] ${kind} "${label}"`;
    if (tag === 'a') line += ` -> ${el.getAttribute('href')}`;
    if (el.name) line += ` name=${el.name}`;
    if (el.type === 'checkbox' || el.type === 'radio') line += el.checked ? ' checked' : ' unchecked';
    else if ((tag === 'input' || tag === 'textarea' || tag === 'select') && el.value) line += ` value="${clean(el.value).slice(0, 60)}"`;
    if (el.disabled) line += ' disabled';
    if (where) line += ` (in ${where})`;
    refs.push(line);
  }
  if (!where) continue;
  // A shadow root has no text of its own to ask for: that of its elements, each once.
  const text = root.body ? root.body.innerText
    : [...root.children].filter(el => !['STYLE', 'SCRIPT', 'TEMPLATE'].includes(el.tagName)).map(el => el.innerText || '').join('\n');
  parts.push({where, text});
}
return {url: location.href, title: document.title, refs, text: document.body ? document.body.innerText : '', parts};
)JS");
}

std::string wait_for(const std::string& selector, const std::string& state, int64_t timeout_ms) {
  return wrap(fmt::format("return await __qvWait({}, {}, {});", literal(selector), literal(state), timeout_ms));
}

std::string locate(const std::string& selector, int64_t timeout_ms) {
  return wrap(fmt::format(R"JS(
const selector = {};
if (!await __qvWait(selector, 'visible', {})) return null;
const el = __qvFind(selector);
for (let view = el.ownerDocument.defaultView; view && view.frameElement; view = view.parent)
  view.frameElement.scrollIntoView({{block: 'center', inline: 'center'}});
el.scrollIntoView({{block: 'center', inline: 'center'}});
return {{...__qvCentre(el), tag: el.tagName.toLowerCase()}};
)JS",
                          literal(selector), timeout_ms));
}

std::string focus(const std::string& selector, bool clear) {
  return wrap(fmt::format(R"JS(
const el = __qvFind({});
if (!el) return null;
for (let view = el.ownerDocument.defaultView; view && view.frameElement; view = view.parent) view.frameElement.focus();
el.focus();
if ({}) {{
  if ('value' in el) {{ el.value = ''; el.dispatchEvent(new Event('input', {{bubbles: true}})); }}
  else if (el.isContentEditable) el.textContent = '';
}}
return el.tagName.toLowerCase();
)JS",
                          literal(selector), clear ? "true" : "false"));
}

std::string select(const std::string& selector, const Json& value, const Json& label) {
  return wrap(fmt::format(R"JS(
const el = __qvFind({});
if (!el) return {{ok: false, error: 'no element matches'}};
if (el.tagName.toLowerCase() !== 'select') return {{ok: false, error: 'the element is no select element'}};
const value = {}, label = {};
const option = [...el.options].find(o => (value !== null && o.value === value) || (label !== null && o.label.trim() === label));
if (!option) return {{ok: false, error: 'no option has that ' + (value !== null ? 'value' : 'label') +
  '; the options are: ' + [...el.options].map(o => `${{o.value}} (${{o.label.trim()}})`).join(', ')}};
el.value = option.value;
el.dispatchEvent(new Event('input', {{bubbles: true}}));
el.dispatchEvent(new Event('change', {{bubbles: true}}));
return {{ok: true, value: option.value, label: option.label.trim()}};
)JS",
                          literal(selector), value.is_string() ? value.dump() : "null",
                          label.is_string() ? label.dump() : "null"));
}

std::string query(const std::string& selector, int64_t limit, const std::string& attribute) {
  return wrap(fmt::format(R"JS(
const attribute = {};
const keys = ['id', 'class', 'name', 'type', 'href', 'src', 'value', 'placeholder', 'aria-label', 'role', 'title'];
const found = [...document.querySelectorAll({})];
const items = found.slice(0, {}).map(el => {{
  if (attribute) return el.getAttribute(attribute);
  const attributes = {{}};
  for (const key of keys) if (el.hasAttribute(key)) attributes[key] = String(el.getAttribute(key)).slice(0, 200);
  return {{tag: el.tagName.toLowerCase(), text: String(el.innerText || el.textContent || '').trim().replace(/\s+/g, ' ').slice(0, 200),
          attributes, visible: __qvVisible(el)}};
}});
return {{count: found.length, items}};
)JS",
                          attribute.empty() ? "null" : literal(attribute), literal(selector), limit));
}

std::string scroll(const std::string& selector, int64_t x, int64_t y) {
  if (!selector.empty()) {
    return wrap(fmt::format(R"JS(
const el = __qvFind({});
if (!el) return null;
el.scrollIntoView({{block: 'center'}});
return {{x: scrollX, y: scrollY}};
)JS",
                            literal(selector)));
  }
  return wrap(fmt::format("scrollBy({}, {}); return {{x: scrollX, y: scrollY}};", x, y));
}

std::string expect(const Json& conditions) {
  return wrap(fmt::format(R"JS(
const c = {};
const fail = detail => ({{pass: false, detail}});
if (c.url_contains != null && !location.href.includes(c.url_contains)) return fail(`the address is ${{location.href}}`);
if (c.title_contains != null && !document.title.includes(c.title_contains)) return fail(`the title is "${{document.title}}"`);
if (c.selector != null) {{
  const all = [...document.querySelectorAll(c.selector)];
  if (!all.length && __qvFind(c.selector)) all.push(__qvFind(c.selector));
  if (c.count != null && all.length !== c.count) return fail(`${{all.length}} elements match, not ${{c.count}}`);
  const el = all[0];
  if (c.count == null && !el && c.state !== 'hidden') return fail('no element matches');
  if (c.state === 'visible' && !__qvVisible(el)) return fail('the element is not visible');
  if (c.state === 'hidden' && __qvVisible(el)) return fail('the element is visible');
  if (c.text != null) {{
    const text = String(el.innerText || el.textContent || el.value || '');
    if (!text.includes(c.text)) return fail(`the element's text is "${{text.trim().slice(0, 200)}}"`);
  }}
}}
return {{pass: true, detail: 'as expected'}};
)JS",
                          conditions.compact()));
}

std::string design_tokens() {
  return wrap(R"JS(
const list = limit => {
  const seen = new Set(), items = [];
  return {items, add(value) {
    value = String(value || '').trim();
    if (value && !seen.has(value) && items.length < limit) { seen.add(value); items.push(value); }
  }};
};
const clear = value => value === 'rgba(0, 0, 0, 0)' || value === 'transparent';
const colors = list(30), backgrounds = list(30), fonts = list(15), sizes = list(20), addresses = list(120);
const elements = document.body ? Array.from(document.body.querySelectorAll('*')).slice(0, 4000) : [];
for (const el of elements) {
  const style = getComputedStyle(el);
  if (!clear(style.color)) colors.add(style.color);
  if (!clear(style.backgroundColor)) backgrounds.add(style.backgroundColor);
  fonts.add(style.fontFamily);
  sizes.add(style.fontSize);
}
for (const el of document.querySelectorAll('img[src], link[rel~="stylesheet" i][href], source[src]')) {
  addresses.add(el.tagName === 'LINK' ? el.href : el.src);
}
const headings = Array.from(document.querySelectorAll('h1, h2')).slice(0, 12)
  .map(el => Array.from((el.innerText || '').trim()).slice(0, 100).join('')).filter(Boolean);
return {colors: colors.items, backgrounds: backgrounds.items, fonts: fonts.items, fontSizes: sizes.items, headings,
        addresses: addresses.items};
)JS");
}

}  // namespace qorvane::web::page_scripts
