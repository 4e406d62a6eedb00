// Initials for a person without a picture: "john.doe_smith@x.com" reads "JS".
export function avatarInitials(name: string | null | undefined, single = false, locale?: string): string {
  const base = (name ?? "").split("@", 1)[0].replace(/[._-]/g, " ");
  const words = base.split(/\s+/).filter((w) => /^[\p{L}\p{N}]/u.test(w));
  if (words.length === 0) return "?";
  const first = [...words[0]][0];
  const last = [...words[words.length - 1]][0];
  const letters = single || words.length === 1 ? first : first + last;
  return letters.toLocaleUpperCase(locale);
}
