// A window whose views arrive later: its title, on the window's own background.
export function Placeholder({ title }: { title: string }) {
  return (
    <main className="flex h-full items-center justify-center">
      <h1 className="text-h1 text-ink">{title}</h1>
    </main>
  );
}
