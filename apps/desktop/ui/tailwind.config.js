/** Utilities generated from the class names the pages use, over the design tokens. */
const token = (name) => `var(--${name})`;
const colors = [
  "bg", "surface", "surface-2", "surface-3", "nav-bg", "scrim", "ink", "ink-2", "muted", "subtle",
  "line", "line-strong", "control-off", "accent", "accent-2", "accent-ink", "accent-soft",
  "on-accent", "danger", "danger-soft", "warning", "warning-ink", "warning-soft", "info",
  "info-ink", "info-soft", "teal", "chart-1", "chart-2",
];

export default {
  content: ["./*.html", "./src/**/*.{ts,tsx}"],
  darkMode: "class",
  theme: {
    extend: {
      colors: Object.fromEntries(colors.map((c) => [c, token(c)])),
      fontFamily: {
        head: token("font-head").split(","),
        body: token("font-body").split(","),
        mono: token("font-mono").split(","),
      },
      fontSize: {
        micro: ["11px", "14px"],
        caption: ["12px", "16px"],
        body: ["13px", "18px"],
        h3: ["15px", "20px"],
        h2: ["17px", "22px"],
        h1: ["22px", "26px"],
        stat: ["26px", "1"],
        display: ["30px", "34px"],
        touch: ["16px", "22px"],
      },
      borderRadius: {
        xs: "6px", sm: "10px", md: "14px", lg: "16px", xl: "22px", sheet: "28px", pill: "999px",
      },
      boxShadow: {
        card: "var(--shadow-sm)",
        float: "var(--shadow)",
        island: "0 6px 18px #0000008c, inset 0 0 0 1px var(--line)",
      },
      transitionTimingFunction: { vq: "cubic-bezier(.2, .8, .2, 1)" },
      transitionDuration: {
        fast: "var(--dur-fast)", normal: "var(--dur-normal)", slow: "var(--dur-slow)",
      },
    },
  },
  plugins: [],
};
