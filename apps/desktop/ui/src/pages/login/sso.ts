// The company sign-in panel carries its own few texts, in Portuguese or English.

export type SsoTexts = {
  company: string;
  cont: string;
  choose: string;
  enforced: string;
  other: string;
  link: string;
  waitTitle: string;
  waitBody: string;
  copy: string;
  cancel: string;
};

export function ssoTexts(locale: string, name: string): SsoTexts {
  if (locale === "pt-BR") {
    return {
      company: "Sua empresa usa o login dela no Tolvera",
      cont: name ? `Continuar com o acesso da ${name}` : "Continuar com o acesso da sua empresa",
      choose: "Escolha seu acesso",
      enforced: `Na ${name} o acesso é só pelo login da empresa. Problemas? Fale com o TI da sua empresa.`,
      other: "Usar outro e-mail",
      link: "Receber link por e-mail",
      waitTitle: "Continue no navegador",
      waitBody: `Abrimos o login da ${name} no seu navegador. Quando terminar, você volta para cá sozinho.`,
      copy: "Copiar link",
      cancel: "Cancelar",
    };
  }
  return {
    company: "Your company uses its own sign-in on Tolvera",
    cont: name ? `Continue with ${name} sign-in` : "Continue with your company sign-in",
    choose: "Choose your sign-in",
    enforced: `At ${name} you can only sign in with the company sign-in. Trouble? Contact your IT team.`,
    other: "Use another email",
    link: "Get a link by email",
    waitTitle: "Continue in your browser",
    waitBody: `We opened the ${name} sign-in in your browser. When you finish, you come back here automatically.`,
    copy: "Copy link",
    cancel: "Cancel",
  };
}

export const initials = (name: string) =>
  name
    .split(/\s+/)
    .filter(Boolean)
    .slice(0, 2)
    .map((w) => w[0]!.toUpperCase())
    .join("") || "?";
