// The demo library's first content: six bookmarks in four collections, in English or Russian.

export interface SampleBookmark {
  title: string;
  description: string;
  url: string;
  collection: string;
  tags: string[];
  favorite: boolean;
  inbox: boolean;
  reading: boolean;
  notes: string | null;
  poster?: { from: string; to: string; caption: string };
}

export interface SampleSet {
  collections: string[];
  bookmarks: SampleBookmark[];
}

const EN: SampleSet = {
  collections: ["Reading", "Recipes", "Work", "Travel"],
  bookmarks: [
    {
      title: "How to read a paper",
      description: "A three-pass method for reading research papers quickly and well.",
      url: "https://example.org/articles/how-to-read-a-paper",
      collection: "Reading",
      tags: ["research", "method"],
      favorite: true,
      inbox: false,
      reading: true,
      notes: "Start with the abstract, the headings and the conclusions.",
      poster: { from: "#2f6b4f", to: "#9cc5ae", caption: "Three passes" },
    },
    {
      title: "Sourdough starter, day by day",
      description: "Flour, water, patience: a week-long guide to a lively starter.",
      url: "https://bread.example.com/sourdough-starter",
      collection: "Recipes",
      tags: ["baking"],
      favorite: false,
      inbox: false,
      reading: false,
      notes: null,
      poster: { from: "#e09a2e", to: "#e8714f", caption: "Day 1 to 7" },
    },
    {
      title: "Writing good commit messages",
      description: "Why the subject line matters and what the body should say.",
      url: "https://dev.example.net/posts/commit-messages",
      collection: "Work",
      tags: ["git", "writing"],
      favorite: false,
      inbox: false,
      reading: true,
      notes: null,
    },
    {
      title: "Night trains across Europe",
      description: "Routes, sleeper cabins and booking tips for overnight journeys.",
      url: "https://travel.example.com/night-trains",
      collection: "Travel",
      tags: ["trains", "europe"],
      favorite: true,
      inbox: false,
      reading: false,
      notes: "Vienna to Rome looks good for the spring.",
      poster: { from: "#6b78ea", to: "#b06ad8", caption: "Sleep & travel" },
    },
    {
      title: "A field guide to typography",
      description: "Measure, leading and rhythm, explained with examples.",
      url: "https://type.example.org/field-guide",
      collection: "Reading",
      tags: ["design"],
      favorite: false,
      inbox: true,
      reading: true,
      notes: null,
    },
    {
      title: "Weekly planning on one page",
      description: "A simple sheet for the week's priorities, meetings and loose ends.",
      url: "https://notes.example.net/weekly-planning",
      collection: "Work",
      tags: ["planning"],
      favorite: false,
      inbox: true,
      reading: false,
      notes: null,
    },
  ],
};

const RU: SampleSet = {
  collections: ["Чтение", "Рецепты", "Работа", "Путешествия"],
  bookmarks: [
    {
      title: "Как читать научную статью",
      description: "Метод трёх проходов: быстро и внимательно.",
      url: "https://example.org/articles/how-to-read-a-paper",
      collection: "Чтение",
      tags: ["наука", "метод"],
      favorite: true,
      inbox: false,
      reading: true,
      notes: "Сначала аннотация, заголовки и выводы.",
      poster: { from: "#2f6b4f", to: "#9cc5ae", caption: "Три прохода" },
    },
    {
      title: "Закваска день за днём",
      description: "Мука, вода и терпение: неделя до живой закваски.",
      url: "https://bread.example.com/sourdough-starter",
      collection: "Рецепты",
      tags: ["выпечка"],
      favorite: false,
      inbox: false,
      reading: false,
      notes: null,
      poster: { from: "#e09a2e", to: "#e8714f", caption: "С 1 по 7 день" },
    },
    {
      title: "Как писать сообщения коммитов",
      description: "Зачем нужна строка темы и что писать в теле.",
      url: "https://dev.example.net/posts/commit-messages",
      collection: "Работа",
      tags: ["git", "тексты"],
      favorite: false,
      inbox: false,
      reading: true,
      notes: null,
    },
    {
      title: "Ночные поезда по Европе",
      description: "Маршруты, спальные вагоны и советы по билетам.",
      url: "https://travel.example.com/night-trains",
      collection: "Путешествия",
      tags: ["поезда", "европа"],
      favorite: true,
      inbox: false,
      reading: false,
      notes: "Вена — Рим весной.",
      poster: { from: "#6b78ea", to: "#b06ad8", caption: "Сон в дороге" },
    },
    {
      title: "Полевой справочник по типографике",
      description: "Длина строки, интерлиньяж и ритм на примерах.",
      url: "https://type.example.org/field-guide",
      collection: "Чтение",
      tags: ["дизайн"],
      favorite: false,
      inbox: true,
      reading: true,
      notes: null,
    },
    {
      title: "План недели на одной странице",
      description: "Простой лист для приоритетов, встреч и мелочей.",
      url: "https://notes.example.net/weekly-planning",
      collection: "Работа",
      tags: ["планы"],
      favorite: false,
      inbox: true,
      reading: false,
      notes: null,
    },
  ],
};

export function samplesFor(language: string): SampleSet {
  return language === "ru" ? RU : EN;
}

function escapeXml(text: string): string {
  return text.replace(/[<>&"']/g, (c) => `&#${c.charCodeAt(0)};`);
}

/** A 320 × 200 poster: a diagonal gradient between two colours with the caption at the bottom. */
export function posterImage(from: string, to: string, caption: string): string {
  const svg =
    `<svg xmlns="http://www.w3.org/2000/svg" width="320" height="200" viewBox="0 0 320 200">` +
    `<defs><linearGradient id="g" x1="0" y1="0" x2="1" y2="1">` +
    `<stop offset="0" stop-color="${from}"/><stop offset="1" stop-color="${to}"/></linearGradient></defs>` +
    `<rect width="320" height="200" fill="url(#g)"/>` +
    `<text x="24" y="172" font-family="Onest" font-size="34" font-weight="600" fill="#fffefa" fill-opacity="0.9">` +
    `${escapeXml(caption)}</text></svg>`;
  return `data:image/svg+xml;charset=utf-8,${encodeURIComponent(svg)}`;
}
